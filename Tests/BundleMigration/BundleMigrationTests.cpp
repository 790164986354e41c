/*
 * Runs BundleMigration against a temporary data folder and an in-memory preferences store,
 * checking how website data and preferences of older bundle ids are carried over to the current
 * one. The fixture's make() builds a new BundleMigration on each call while the folder, the store
 * and the list of running ids persist, so successive make().migrate() calls within a test act as
 * successive launches. Where a whole report is compared with an expected one, a field left unset
 * there also asserts that nothing was reported in it. Folder contents are compared as maps built
 * by tree().
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>

#include "BundleMigration/BundleMigration.h"
#include "Support/TestSupport.h"

namespace nimbal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::readFile;
using test::TempDir;
using test::writeFile;

constexpr const char* kCurrent = "app.nimbal.Studio";
constexpr const char* kOld = "com.quib.studio";
constexpr const char* kOlder = "ai.quib.Studio";

// Preferences in memory: one JSON object per domain; writes go to the current domain.
class MemoryStore : public PreferencesStore {
public:
    explicit MemoryStore(std::string own) : ownName_(std::move(own)) {}

    std::optional<json> persistentDomain(const std::string& name) override {
        auto it = domains.find(name);
        if (it == domains.end()) return std::nullopt;
        return it->second;
    }
    void set(const std::optional<json>& value, const std::string& key) override {
        if (value)
            own()[key] = *value;
        else
            own().erase(key);
    }
    void removeObject(const std::string& key) override { own().erase(key); }

    json& own() {
        auto& domain = domains[ownName_];
        // operator[] creates a missing domain as JSON null, on which erasing a key would throw, so
        // it is turned into an object first. Calling own() thus adds the current domain to
        // `domains` even when nothing is written.
        if (!domain.is_object()) domain = json::object();
        return domain;
    }

    std::map<std::string, json> domains;

private:
    std::string ownName_;
};

// Every entry under `root` by relative path: file contents, "-> target" for links, "/" for
// folders. Links are never followed.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const auto rel = it->path().lexically_relative(root).string();
        // The link test comes first because is_directory() looks through a link and would list a
        // link to a folder as a folder.
        if (it->is_symlink())
            entries[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            entries[rel] = "/";
        else
            entries[rel] = readFile(it->path());
    }
    return entries;
}

class BundleMigrationTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path dataHome = dir.path() / "share";
    MemoryStore store{kCurrent};
    std::vector<std::string> running;

    // The callback searches `running` at the moment it is called, so a test can start or stop an
    // older application just by changing that list.
    BundleMigration make(std::vector<std::string> legacy, std::string current = kCurrent) {
        return BundleMigration(
            dataHome, std::move(current), std::move(legacy), store, [this](const std::string& id) {
                return std::find(running.begin(), running.end(), id) != running.end();
            });
    }
    fs::path site(const std::string& id) { return dataHome / id / "WebsiteData"; }
    fs::path staging() { return dataHome / kCurrent / ".WebsiteData.migrating"; }
    // Writes two files at different depths, with contents derived from the marker, so a comparison
    // shows both that nested folders were copied and which id they came from.
    void makeSite(const std::string& id, const std::string& marker) {
        writeFile(site(id) / "LocalStorage/origin.sqlite3", marker);
        writeFile(site(id) / "IndexedDB/v1/db", marker + "-db");
    }
};

TEST(BundleMigrationIds, IsSafeId) {
    // 120 letters plus 8 more characters make 128, the longest id accepted; one more is refused
    // below. The added part also covers capitals, digits, dots and hyphens.
    const std::string allowed128 = std::string(120, 'a') + "Z9.-b.c-";
    ASSERT_EQ(allowed128.size(), 128u);
    struct Case {
        std::string id;
        bool safe;
    } cases[] = {
        {"abc", true},
        {"com.quib.Studio-2", true},
        {allowed128, true},
        {allowed128 + "x", false},
        {"ab", false},
        {"", false},
        {".abc", false},
        {"a..b", false},
        {"..", false},
        {"com/quib", false},
        {"com_quib", false},
        {"com quib", false},
        {"com.quib.\xc3\xa9", false},
        {"abc.", true},
    };
    // The cases expect 3 to 128 ASCII letters, digits, dots and hyphens, with no leading dot and
    // no two dots in a row, while a trailing dot is accepted.
    for (const auto& c : cases) EXPECT_EQ(BundleMigration::isSafeId(c.id), c.safe) << c.id;
}

TEST_F(BundleMigrationTest, KeepsOnlySafeDistinctOtherIds) {
    const std::string long128(128, 'x');
    // Unsafe ids, the current id itself and the second kOld are dropped. The order of the rest is
    // kept, which matters because the first id with website data wins.
    auto migration = make({"ab", ".abc", "a..b", "../x", "a/bc", "a_bc", kCurrent, kOld, long128,
                           long128 + "x", kOld, kOlder});
    EXPECT_EQ(migration.legacyIds, (std::vector<std::string>{kOld, long128, kOlder}));
    EXPECT_EQ(migration.websiteData("com.x.y"), dataHome / "com.x.y/WebsiteData");
}

TEST_F(BundleMigrationTest, UnsafeCurrentIdTouchesNothing) {
    makeSite(kOld, "old");
    store.domains[kOld] = {{"Theme", "dark"}};
    // A key that a normal run would rename, so the unchanged store shows that renaming is skipped
    // as well.
    store.own()["QuibInspectable"] = true;
    const auto before = store.domains;

    auto report = make({kOld}, "../escape").migrate();

    BundleMigration::Report expected;
    expected.errors = {"unsafe current bundle id ../escape"};
    EXPECT_EQ(report, expected);
    EXPECT_EQ(store.domains, before);
    // The old folder holds 6 entries, and the data folder adds only the old folder itself, making
    // 7. Any folder created beside it would raise the count.
    EXPECT_EQ(tree(dataHome).size(), tree(dataHome / kOld).size() + 1);
}

TEST_F(BundleMigrationTest, FirstWebsiteDataWinsAndEveryonesPreferencesCopy) {
    makeSite(kOld, "old");
    makeSite(kOlder, "older");
    store.domains[kOld] = {{"Theme", "dark"}, {"Zoom", 1.25}};
    store.domains[kOlder] = {{"Theme", "light"}, {"Accent", "blue"}, {"Zoom", 2}};
    // Zoom is already set here, so neither 1.25 nor 2 may replace it. Theme comes from the first
    // id that has it and Accent from the second, since preferences, unlike website data, are taken
    // from both.
    store.own()["Zoom"] = 1;

    auto report = make({kOld, kOlder}).migrate();

    BundleMigration::Report expected;
    expected.migrated = {kOld, kOlder};
    expected.websiteDataFrom = kOld;
    expected.defaultsKeys = {std::string(kOld) + ": Theme", std::string(kOlder) + ": Accent"};
    EXPECT_EQ(report, expected);
    EXPECT_TRUE(report.didAnything());
    EXPECT_EQ(tree(site(kCurrent)), tree(site(kOld)));
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_EQ(store.own(), (json{{"Zoom", 1},
                                 {"Theme", "dark"},
                                 {"Accent", "blue"},
                                 {"MigratedFromBundleIds", {kOld, kOlder}}}));

    // Done identifiers are never looked at again.
    store.domains[kOld]["Late"] = true;
    EXPECT_EQ(make({kOld, kOlder}).migrate(), BundleMigration::Report{});
    EXPECT_FALSE(store.own().contains("Late"));
}

TEST_F(BundleMigrationTest, ExistingDestinationIsKeptAndIdStillMarked) {
    makeSite(kOld, "old");
    writeFile(site(kCurrent) / "mine.txt", "mine");
    const auto mine = tree(site(kCurrent));

    auto report = make({kOld}).migrate();

    BundleMigration::Report expected;
    // The id is marked although its website data was not taken, and being marked does not by
    // itself count as having done anything.
    expected.migrated = {kOld};
    EXPECT_EQ(report, expected);
    EXPECT_FALSE(report.didAnything());
    EXPECT_EQ(tree(site(kCurrent)), mine);
    EXPECT_EQ(store.own()["MigratedFromBundleIds"], json({kOld}));
}

TEST_F(BundleMigrationTest, DanglingLinkAtDestinationCountsAsExisting) {
    makeSite(kOld, "old");
    fs::create_directories(dataHome / kCurrent);
    // fs::exists() follows links and reports a dangling one as absent, so a migration relying on
    // it would take this destination as free.
    fs::create_symlink(dir.path() / "nowhere", site(kCurrent));

    auto report = make({kOld}).migrate();

    EXPECT_FALSE(report.websiteDataFrom);
    EXPECT_TRUE(report.errors.empty());
    EXPECT_TRUE(fs::is_symlink(site(kCurrent)));
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

TEST_F(BundleMigrationTest, StaleStagingFolderIsRemovedFirst) {
    makeSite(kOld, "old");
    // If this file survived, it would end up in the finished folder and the tree comparison below
    // would fail.
    writeFile(staging() / "stale/leftover", "from a crashed run");

    auto report = make({kOld}).migrate();

    EXPECT_EQ(report.websiteDataFrom, kOld);
    EXPECT_TRUE(report.errors.empty());
    EXPECT_EQ(tree(site(kCurrent)), tree(site(kOld)));
    EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(BundleMigrationTest, RunningLegacyAppIsDeferredUntilItStops) {
    makeSite(kOld, "old");
    makeSite(kOlder, "older");
    store.domains[kOld] = {{"Theme", "dark"}};
    store.domains[kOlder] = {{"Accent", "blue"}};
    // kOld comes first in the list but is running, so website data is taken from kOlder instead.
    running = {kOld};

    auto first = make({kOld, kOlder}).migrate();

    BundleMigration::Report expected;
    expected.migrated = {kOlder};
    expected.websiteDataFrom = kOlder;
    expected.defaultsKeys = {std::string(kOlder) + ": Accent"};
    expected.deferred = {kOld};
    EXPECT_EQ(first, expected);
    EXPECT_FALSE(store.own().contains("Theme"));
    EXPECT_EQ(store.own()["MigratedFromBundleIds"], json({kOlder}));
    EXPECT_EQ(tree(site(kCurrent)), tree(site(kOlder)));

    running.clear();
    auto second = make({kOld, kOlder}).migrate();

    // Once stopped, kOld contributes its preference only: website data was already taken from
    // kOlder and is not replaced, so websiteDataFrom stays empty.
    expected = {};
    expected.migrated = {kOld};
    expected.defaultsKeys = {std::string(kOld) + ": Theme"};
    EXPECT_EQ(second, expected);
    // The list grows in order of completion, not in the order the ids were given.
    EXPECT_EQ(store.own()["MigratedFromBundleIds"], json({kOlder, kOld}));
}

TEST_F(BundleMigrationTest, LinksAreCopiedAsLinks) {
    makeSite(kOld, "old");
    writeFile(dir.path() / "outside/secret", "outside");
    fs::create_symlink("LocalStorage/origin.sqlite3", site(kOld) / "relative-link");
    fs::create_symlink(dir.path() / "outside", site(kOld) / "IndexedDB/absolute-link");

    auto report = make({kOld}).migrate();

    ASSERT_EQ(report.websiteDataFrom, kOld);
    const auto copied = tree(site(kCurrent));
    EXPECT_EQ(copied, tree(site(kOld)));
    EXPECT_EQ(copied.at("relative-link"), "-> LocalStorage/origin.sqlite3");
    EXPECT_EQ(copied.at("IndexedDB/absolute-link"), "-> " + (dir.path() / "outside").string());
    // tree() does not enter links, so this entry could appear only if the link had been turned
    // into a real folder.
    EXPECT_FALSE(copied.count("IndexedDB/absolute-link/secret"));
}

TEST_F(BundleMigrationTest, LinkedSourceFolderIsNotFollowed) {
    writeFile(dir.path() / "elsewhere/private", "not website data");
    fs::create_directories(dataHome / kOld);
    fs::create_symlink(dir.path() / "elsewhere", site(kOld));
    makeSite(kOlder, "older");

    auto report = make({kOld, kOlder}).migrate();

    EXPECT_EQ(report.websiteDataFrom, kOlder);
    // A linked source counts as having no website data rather than as an error: kOld is marked
    // done and the search goes on to kOlder.
    EXPECT_EQ(report.migrated, (std::vector<std::string>{kOld, kOlder}));
    EXPECT_TRUE(report.errors.empty());
    EXPECT_EQ(tree(site(kCurrent)), tree(site(kOlder)));
}

// A FIFO is a file no copy can carry, whoever runs the test (root included), so the copy
// fails part way through.
TEST_F(BundleMigrationTest, FailedCopyLeavesNothingAndIsRetried) {
    makeSite(kOld, "old");
    writeFile(site(kOld) / "a-first.txt", "copied before the failure");
    writeFile(site(kOld) / "z-last.txt", "copied after it, maybe");
    const fs::path fifo = site(kOld) / "IndexedDB/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    store.domains[kOld] = {{"Theme", "dark"}};

    auto first = make({kOld}).migrate();

    EXPECT_TRUE(first.migrated.empty());
    EXPECT_FALSE(first.websiteDataFrom);
    // Preferences are carried over even though the folder copy failed. The id is not marked as
    // migrated, so the next launch tries again.
    EXPECT_EQ(first.defaultsKeys, (std::vector<std::string>{std::string(kOld) + ": Theme"}));
    ASSERT_EQ(first.errors.size(), 1u);
    EXPECT_EQ(first.errors[0].rfind(std::string("WebsiteData from ") + kOld + ": ", 0), 0u)
        << first.errors[0];
    // symlink_status does not follow links, so a leftover dangling link would be noticed too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(site(kCurrent))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging())));
    EXPECT_FALSE(store.own().contains("MigratedFromBundleIds"));

    fs::remove(fifo);
    auto second = make({kOld}).migrate();

    // defaultsKeys is empty this time, as Theme was already set by the first run.
    BundleMigration::Report expected;
    expected.migrated = {kOld};
    expected.websiteDataFrom = kOld;
    EXPECT_EQ(second, expected);
    EXPECT_EQ(tree(site(kCurrent)), tree(site(kOld)));
    EXPECT_EQ(store.own()["MigratedFromBundleIds"], json({kOld}));
}

// A first launch that could not take the old data (its application was running, or the
// copy failed) is followed by this application's web view making its own folder. The data
// is still carried over later, and the folder in the way is kept aside, not removed.
TEST_F(BundleMigrationTest, OwedWebsiteDataReplacesTheNewViewsFolderLaterKeepingItAside) {
    const fs::path fifo = site(kOld) / "IndexedDB/pipe";
    const struct {
        const char* name;
        std::function<void()> block, unblock;
        bool deferred;
    } cases[] = {
        {"deferred", [&] { running = {kOld}; }, [&] { running.clear(); }, true},
        {"failed", [&] { ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0); }, [&] { fs::remove(fifo); },
         false},
    };
    for (const auto& c : cases) {
        // Both cases share one fixture, so the folders and preferences of the first are cleared
        // before the second.
        fs::remove_all(dataHome);
        store.domains.clear();
        makeSite(kOld, "old");
        // Taken before the block step, because reading a FIFO can wait for a writer that never
        // comes.
        const auto before = tree(site(kOld));
        c.block();
        auto first = make({kOld}).migrate();
        EXPECT_EQ(first.deferred.size(), c.deferred ? 1u : 0u) << c.name;
        EXPECT_EQ(first.errors.size(), c.deferred ? 0u : 1u) << c.name;
        // Being recorded as owed sets this apart from ExistingDestinationIsKeptAndIdStillMarked,
        // where a folder present at the first run is kept and kOld counts as done.
        EXPECT_EQ(store.own()["WebsiteDataOwedByBundleIds"], json({kOld})) << c.name;

        // The new web view's own folder, with what the user did since.
        writeFile(site(kCurrent) / "LocalStorage/new.sqlite3", "since");
        const auto made = tree(site(kCurrent));
        // An earlier folder already under the dated name is not touched either.
        writeFile(dataHome / kCurrent / "WebsiteData.replaced-20250102-030405/keep", "earlier");
        c.unblock();
        auto migration = make({kOld});
        // A fixed stamp makes the kept-aside name predictable. The plain name is taken by the
        // folder written above, so the expected one ends in -2.
        migration.stamp = [] { return std::string("20250102-030405"); };
        auto second = migration.migrate();

        BundleMigration::Report expected;
        expected.migrated = {kOld};
        expected.websiteDataFrom = kOld;
        const fs::path aside = dataHome / kCurrent / "WebsiteData.replaced-20250102-030405-2";
        expected.keptAside = {aside.string()};
        EXPECT_EQ(second, expected) << c.name;
        EXPECT_EQ(tree(site(kCurrent)), before) << c.name;
        EXPECT_EQ(tree(site(kOld)), before) << c.name << ": the old folder is left as it was";
        EXPECT_EQ(tree(aside), made) << c.name;
        EXPECT_EQ(readFile(dataHome / kCurrent / "WebsiteData.replaced-20250102-030405/keep"),
                  "earlier")
            << c.name;
        EXPECT_FALSE(store.own().contains("WebsiteDataOwedByBundleIds")) << c.name;
        EXPECT_EQ(store.own()["MigratedFromBundleIds"], json({kOld})) << c.name;

        // Done: later launches leave everything where it is.
        writeFile(site(kCurrent) / "LocalStorage/later.sqlite3", "later");
        EXPECT_EQ(make({kOld}).migrate(), BundleMigration::Report{}) << c.name;
        EXPECT_EQ(readFile(site(kCurrent) / "LocalStorage/later.sqlite3"), "later") << c.name;
    }
}

TEST_F(BundleMigrationTest, AReplacementThatFailsLeavesTheNewViewsFolderInPlace) {
    makeSite(kOld, "old");
    running = {kOld};
    // The deferred run leaves kOld owed, which is why the next one tries to replace the folder
    // written below.
    make({kOld}).migrate();
    running.clear();
    writeFile(site(kCurrent) / "LocalStorage/new.sqlite3", "since");
    const auto made = tree(site(kCurrent));
    const fs::path fifo = site(kOld) / "IndexedDB/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    auto failed = make({kOld}).migrate();

    EXPECT_EQ(failed.errors.size(), 1u);
    EXPECT_TRUE(failed.keptAside.empty());
    EXPECT_EQ(tree(site(kCurrent)), made);
    std::vector<std::string> names;
    // Lists the whole folder, so a leftover under any name is caught. Directory order is
    // unspecified, but comparing with a single name needs no sorting.
    for (const auto& e : fs::directory_iterator(dataHome / kCurrent))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"WebsiteData"}) << "nothing aside, no staging";
    EXPECT_EQ(store.own()["WebsiteDataOwedByBundleIds"], json({kOld})) << "still owed";

    fs::remove(fifo);
    auto later = make({kOld}).migrate();
    EXPECT_EQ(later.websiteDataFrom, kOld);
    ASSERT_EQ(later.keptAside.size(), 1u);
    EXPECT_EQ(tree(later.keptAside[0]), made);
}

TEST_F(BundleMigrationTest, RenamesKeys) {
    struct Case {
        const char* name;
        json before;
        json after;
        std::vector<std::string> renamed;
    } cases[] = {
        {"old only",
         {{"QuibInspectable", true}},
         {{"NimbalInspectable", true}},
         {"QuibInspectable -> NimbalInspectable"}},
        {"both set: new wins",
         {{"QuibInspectable", true}, {"NimbalInspectable", false}},
         {{"NimbalInspectable", false}},
         {}},
        {"window frame",
         {{"NSWindow Frame QuibStudioMainWindow", "10 20 800 600"}, {"Other", 1}},
         {{"NSWindow Frame NimbalMainWindow", "10 20 800 600"}, {"Other", 1}},
         {"NSWindow Frame QuibStudioMainWindow -> NSWindow Frame NimbalMainWindow"}},
        {"nothing to rename", {{"NimbalInspectable", true}}, {{"NimbalInspectable", true}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.domains.clear();
        store.own() = c.before;
        // No older ids are passed, so the run consists of renaming only, and the store must match
        // exactly, without a marker list.
        auto report = make({}).migrate();
        EXPECT_EQ(store.own(), c.after);
        // When both keys are set, the old one is dropped without being reported, so that run does
        // not count as having done anything.
        EXPECT_EQ(report.renamedKeys, c.renamed);
        EXPECT_EQ(report.didAnything(), !c.renamed.empty());
    }
}

TEST_F(BundleMigrationTest, LegacyMarkerKeyDoesNotOverwriteCurrentList) {
    // This id has website data and preferences but is already listed as done, so neither may be
    // copied.
    makeSite("com.done.app", "done");
    store.own()["MigratedFromBundleIds"] = {"com.done.app"};
    store.domains["com.done.app"] = {{"Done", true}};
    // The older domain carries a marker list of its own. Copying it like an ordinary key would
    // lose com.done.app from the current list.
    store.domains[kOld] = {{"MigratedFromBundleIds", {"zz.other.id"}}, {"Theme", "dark"}};

    auto report = make({"com.done.app", kOld}).migrate();

    BundleMigration::Report expected;
    expected.migrated = {kOld};
    expected.defaultsKeys = {std::string(kOld) + ": Theme"};
    EXPECT_EQ(report, expected);
    EXPECT_EQ(store.own()["MigratedFromBundleIds"], json({"com.done.app", kOld}));
    EXPECT_FALSE(store.own().contains("Done"));
    EXPECT_FALSE(fs::exists(site(kCurrent)));
}

TEST(BundleMigrationReport, DidAnything) {
    BundleMigration::Report report;
    // Finished ids, postponed ids and errors are bookkeeping: they do not count unless website
    // data, preferences or a rename comes with them.
    report.migrated = {"a.b.c"};
    report.deferred = {"d.e.f"};
    report.errors = {"failed"};
    EXPECT_FALSE(report.didAnything());
    auto withData = report;
    withData.websiteDataFrom = "a.b.c";
    auto withKeys = report;
    withKeys.defaultsKeys = {"a.b.c: K"};
    auto withRename = report;
    withRename.renamedKeys = {"A -> B"};
    for (const auto& r : {withData, withKeys, withRename}) EXPECT_TRUE(r.didAnything());
}

}  // namespace
}  // namespace nimbal
