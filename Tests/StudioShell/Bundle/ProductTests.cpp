/*
 * Checks how product values are put together from product.json in the application root and
 * Info.json in the bundle, and how the process keeps them. Product::load is tested as a plain
 * function of its two arguments, with temporary folders supplying the files. appRoot decides which
 * folder is the application root, and so which product.json counts. The static accessors are
 * tested apart from that, because they read once and hold the result for the life of the process.
 */
#include <gtest/gtest.h>

#include <thread>

#include "StudioShell/Bundle/AppRoot.h"
#include "StudioShell/Bundle/Product.h"
#include "Support/TestSupport.h"

namespace nimbal {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

const char* kDisplayInfo = R"({"CFBundleIdentifier": "app.test", "CFBundleDisplayName": "Shown"})";

// What load gives when product.json adds nothing usable. Just the name varies, since it can come
// from Info.json.
Product::Values defaults(const std::string& name) {
    return {name, Product::kDefaultLab, "nimbal", {}, Product::kDefaultRepoURL};
}

struct LoadCase {
    const char* what;
    std::optional<std::string> productJson;  // absent: no file at all
    std::optional<std::string> infoJson;     // absent: no Info.json
    Product::Values expected;
};

TEST(ProductLoad, EachValueFallsBackOnItsOwn) {
    const std::string full =
        R"({"name": "Acme", "lab": "Acme Labs", "dataDir": "acme",
            "legacy": {"bundleIds": ["com.old.one", "com.old.two"]},
            "repo": "https://example.org/acme", "extra": [1, 2]})";
    const std::vector<LoadCase> cases = {
        {"no product.json: display name", std::nullopt, kDisplayInfo, defaults("Shown")},
        {"no product.json, no Info.json", std::nullopt, std::nullopt, defaults("Nimbal")},
        {"every member given",
         full,
         kDisplayInfo,
         {"Acme", "Acme Labs", "acme", {"com.old.one", "com.old.two"}, "https://example.org/acme"}},
        {"empty name falls back, empty lab and dataDir are kept",
         R"({"name": "", "lab": "", "dataDir": ""})",
         kDisplayInfo,
         {"Shown", "", "", {}, Product::kDefaultRepoURL}},
        {"empty display name too", R"({"name": ""})", R"({"CFBundleDisplayName": ""})",
         defaults("Nimbal")},
        {"display name not a string", R"({})", R"({"CFBundleDisplayName": 3})", defaults("Nimbal")},
        {"wrong member types count as absent",
         R"({"name": 1, "lab": null, "dataDir": ["x"], "legacy": "a", "repo": 5})", kDisplayInfo,
         defaults("Shown")},
        {"plain http repo replaced whole", R"({"repo": "http://example.org/acme"})", kDisplayInfo,
         defaults("Shown")},
        {"scheme check is case-sensitive", R"({"repo": "HTTPS://example.org/acme"})", kDisplayInfo,
         defaults("Shown")},
        {"repo without a scheme", R"({"repo": "example.org/acme"})", kDisplayInfo,
         defaults("Shown")},
        {"legacy with a number is rejected whole",
         R"({"legacy": {"bundleIds": ["com.old.one", 3]}})", kDisplayInfo, defaults("Shown")},
        {"legacy as an array", R"({"legacy": ["com.old.one"]})", kDisplayInfo, defaults("Shown")},
        {"legacy bundleIds not an array", R"({"legacy": {"bundleIds": "com.old.one"}})",
         kDisplayInfo, defaults("Shown")},
        {"empty legacy list", R"({"legacy": {"bundleIds": []}})", kDisplayInfo, defaults("Shown")},
        {"top-level array", R"([{"name": "Acme"}])", kDisplayInfo, defaults("Shown")},
        {"not JSON", "name = Acme\n", kDisplayInfo, defaults("Shown")},
        {"torn JSON", R"({"name": "Acme", "lab": )", kDisplayInfo, defaults("Shown")},
        {"empty file", "", kDisplayInfo, defaults("Shown")},
    };
    for (const auto& c : cases) {
        // A fresh folder per case, so a product.json or Info.json from the case before cannot
        // stand in for one that should be absent.
        TempDir dir;
        const fs::path app = dir.path() / "app";
        fs::create_directories(app);
        if (c.productJson) writeFile(app / "product.json", *c.productJson);
        if (c.infoJson) writeFile(dir.path() / "Info.json", *c.infoJson);
        // The two files live in different places: product.json in the app folder, Info.json in the
        // folder above it, which acts as the bundle.
        EXPECT_EQ(Product::load(app, Bundle(dir.path())), c.expected) << c.what;
    }
}

TEST(ProductLoad, NoApplicationRootGivesDefaults) {
    TempDir dir;
    writeFile(dir.path() / "Info.json", kDisplayInfo);
    EXPECT_EQ(Product::load(std::nullopt, Bundle(dir.path())), defaults("Shown"));
}

TEST(ProductLoad, UnreadableProductJsonGivesDefaults) {
    TempDir dir;
    // The path exists but reading it fails, which must end in defaults and not in an exception.
    // There is no Info.json either, so the name is "Nimbal".
    fs::create_directories(dir.path() / "app/product.json");  // a folder cannot be read
    EXPECT_EQ(Product::load(dir.path() / "app", Bundle(dir.path())), defaults("Nimbal"));
}

TEST(ProductLoad, NimbalRootWithoutHostJsReadsTheBundlesProductJson) {
    TempDir dir;
    const fs::path bundleApp = dir.path() / "bundle/Resources/app";
    writeFile(bundleApp / "host.js", "");
    writeFile(bundleApp / "product.json", R"({"name": "From Bundle"})");
    // This folder has a product.json but no host.js yet, and host.js is what makes a folder
    // acceptable as NIMBAL_ROOT.
    writeFile(dir.path() / "elsewhere/product.json", R"({"name": "From Elsewhere"})");
    const Bundle bundle(dir.path() / "bundle");

    auto root = appRoot({{"NIMBAL_ROOT", (dir.path() / "elsewhere").string()}}, bundle);
    ASSERT_EQ(root, bundleApp);
    EXPECT_EQ(Product::load(root, bundle).name, "From Bundle");

    writeFile(dir.path() / "elsewhere/host.js", "");
    // Same environment and bundle as before. The added host.js alone turns the choice from the
    // bundle to the other folder.
    root = appRoot({{"NIMBAL_ROOT", (dir.path() / "elsewhere").string()}}, bundle);
    EXPECT_EQ(Product::load(root, bundle).name, "From Elsewhere");
}

TEST(Product, ProcessValuesComeFromNimbalRootOnceForAllThreads) {
    TempDir dir;
    writeFile(dir.path() / "host.js", "");
    writeFile(dir.path() / "product.json",
              R"({"name": "Once", "lab": "L", "dataDir": "d", "legacy": {"bundleIds": ["x.y"]},
                  "repo": "https://example.org/once"})");
    // Must be set before the first use of a Product accessor in this process, because that use
    // fixes the values. A test that called Product::name() earlier in the same process would make
    // this one fail.
    test::ScopedEnv root("NIMBAL_ROOT", dir.path().string());

    // Eight threads race for the first read. Each writes its own element, so the vector needs no
    // lock, and it is read after the joins.
    std::vector<const std::string*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &Product::name(); });
    for (auto& t : threads) t.join();
    // Compares addresses, not text: equal strings at different addresses would mean the values had
    // been built more than once.
    for (const auto* p : seen) EXPECT_EQ(p, seen.front());

    EXPECT_EQ(Product::name(), "Once");
    EXPECT_EQ(Product::lab(), "L");
    EXPECT_EQ(Product::dataDirName(), "d");
    EXPECT_EQ(Product::legacyBundleIds(), std::vector<std::string>{"x.y"});
    EXPECT_EQ(Product::repoURL(), "https://example.org/once");

    // Later changes are not seen until the next launch.
    writeFile(dir.path() / "product.json", R"({"name": "Twice"})");
    EXPECT_EQ(Product::name(), "Once");
}

}  // namespace
}  // namespace nimbal
