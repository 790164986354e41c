#include <gtest/gtest.h>

#include "Updater/Appcast.h"
#include "Updater/UpdateAddress.h"

namespace nimbal::Updater {
namespace {

std::string feed(const std::string& items) {
    return R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:nimbal="https://nimbal.app/xml/update"><channel><title>N</title>)" +
           items + "</channel></rss>";
}

std::string item(const std::string& version,
                 const std::string& url = "https://example.invalid/a.tar.xz",
                 const std::string& length = "10", const std::string& sig = "c2ln",
                 const std::string& display = "") {
    return "<item><nimbal:version>" + version + "</nimbal:version>" +
           (display.empty()
                ? ""
                : "<nimbal:shortVersionString>" + display + "</nimbal:shortVersionString>") +
           "<enclosure url=\"" + url + "\" length=\"" + length +
           "\" type=\"application/x-xz\" nimbal:edSignature=\"" + sig + "\"/></item>";
}

TEST(Appcast, ReadsEachUsableItemAndLeavesOutTheRest) {
    const auto items = parseAppcast(
        feed(item("2.0", "https://example.invalid/2.tar.xz", "1234", "c2ln", " Two ") +
             item("3.0", "http://example.invalid/3.tar.xz") +      // plain http off this computer
             item("3.1", "http://127.0.0.1:8080/3.tar.xz", "0") +  // no length
             item("3.2", "https://example.invalid/3.tar.xz", "12x") +
             item("3.3", "https://example.invalid/3.tar.xz", "10", "") +  // unsigned
             item("", "https://example.invalid/x.tar.xz") +
             item("4.0", "http://127.0.0.1:8080/4.tar.xz", "99")));
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[0],
              (AppcastItem{"2.0", "Two", "https://example.invalid/2.tar.xz", 1234, "c2ln"}));
    EXPECT_EQ((*items)[1].displayVersion, "4.0") << "the version stands in for a missing display";
    EXPECT_EQ((*items)[1].length, 99u);
}

TEST(Appcast, TextThatIsNotAFeedIsAnError) {
    for (const char* text : {"", "not xml", "<html><body/></html>", "<rss><item/></rss>"}) {
        auto items = parseAppcast(text);
        ASSERT_FALSE(items) << text;
        EXPECT_EQ(items.error(), "The update feed could not be read.");
    }
}

// The same feed as UTF-16LE with a byte order mark: no ASCII "<!DOCTYPE" in its bytes.
std::string utf16(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

TEST(Appcast, AFeedWithADocumentTypeOrEntityIsRefusedBeforeAnythingExpands) {
    const std::string body =
        R"(<rss version="2.0" xmlns:nimbal="https://nimbal.app/xml/update"><channel>
<item><nimbal:version>2.0</nimbal:version><nimbal:shortVersionString>&e;</nimbal:shortVersionString>
<enclosure url="https://example.invalid/2.tar.xz" length="5" nimbal:edSignature="c2ln"/></item>
</channel></rss>)";
    const std::string named9 =
        R"(<nimbal:shortVersionString>&e;&e;&e;&e;&e;&e;&e;&e;&e;</nimbal:shortVersionString>)";
    std::string big = body;
    big.replace(big.find("<nimbal:shortVersionString>"),
                std::string("<nimbal:shortVersionString>&e;</nimbal:shortVersionString>").size(),
                named9);
    const std::string plain = feed(item("2.0"));
    const std::string afterProlog = plain.substr(plain.find("?>") + 2);
    const struct {
        const char* what;
        std::string xml;
    } cases[] = {
        {"an external entity",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [<!ENTITY e SYSTEM \"file:///etc/hostname\">]>" +
             body},
        {"one large entity named nine times",
         "<!DOCTYPE rss [<!ENTITY e \"" + std::string(100'000, 'x') + "\">]>" + big},
        {"nested entities",
         "<!DOCTYPE rss [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
         "<!ENTITY e \"&b;&b;&b;&b;&b;&b;&b;&b;\">]>" +
             body},
        {"a document type and nothing in it", "<!DOCTYPE rss>" + afterProlog},
        {"an external document type",
         "<!DOCTYPE rss SYSTEM \"http://127.0.0.1:9/feed.dtd\">" + afterProlog},
        {"lower case", "<!doctype rss>" + afterProlog},
        {"inside a comment", "<!-- <!DOCTYPE rss> -->" + afterProlog},
        {"a parameter entity", "<!DOCTYPE rss [<!ENTITY % p \"x\">]>" + afterProlog},
        {"UTF-16", utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><!DOCTYPE rss [<!ENTITY e "
                         "\"two\">]>" +
                         body)},
        {"UTF-16 without its subset",
         utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><!DOCTYPE rss>" + afterProlog)},
    };
    for (const auto& c : cases) {
        auto items = parseAppcast(c.xml);
        ASSERT_FALSE(items) << c.what << ": read " << items->size() << " items";
        EXPECT_EQ(items.error(),
                  "The update feed holds a document type declaration, which a feed may not have, "
                  "so it was not read.")
            << c.what;
    }
    // The same UTF-16 encoding without a declaration is an ordinary feed.
    auto items = parseAppcast(utf16(plain));
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(items->size(), 1u);
}

TEST(Appcast, AnItemWithAnOverlongFieldIsLeftOut) {
    const std::string url = "https://example.invalid/";
    const auto longUrl = [&](std::size_t n) { return url + std::string(n - url.size(), 'a'); };
    const struct {
        const char* what;
        std::string atLimit;
        std::string overLimit;
    } cases[] = {
        {"version", item(std::string(kMaxVersionLength, '1')),
         item(std::string(kMaxVersionLength + 1, '1'))},
        {"short version", item("2.0", url + "a", "10", "c2ln", std::string(kMaxVersionLength, 'v')),
         item("2.0", url + "a", "10", "c2ln", std::string(kMaxVersionLength + 1, 'v'))},
        {"url", item("2.0", longUrl(kMaxAddressLength)),
         item("2.0", longUrl(kMaxAddressLength + 1))},
        {"signature", item("2.0", url + "a", "10", std::string(kMaxSignatureLength, 'c')),
         item("2.0", url + "a", "10", std::string(kMaxSignatureLength + 1, 'c'))},
        {"length", item("2.0", url + "a", std::string(kMaxLengthDigits - 2, '0') + "10"),
         item("2.0", url + "a", std::string(kMaxLengthDigits - 1, '0') + "10")},
    };
    for (const auto& c : cases) {
        auto kept = parseAppcast(feed(c.atLimit));
        ASSERT_TRUE(kept) << c.what;
        EXPECT_EQ(kept->size(), 1u) << c.what << " at its limit";
        auto left = parseAppcast(feed(c.overLimit + item("1.5")));
        ASSERT_TRUE(left) << c.what;
        ASSERT_EQ(left->size(), 1u) << c.what << " over its limit";
        EXPECT_EQ(left->front().version, "1.5") << c.what;
    }
}

TEST(Appcast, AFeedWithTooManyItemsIsRefused) {
    std::string items;
    for (std::size_t i = 0; i < kMaxAppcastItems; ++i) items += item("2." + std::to_string(i));
    auto full = parseAppcast(feed(items));
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->size(), kMaxAppcastItems);
    auto over = parseAppcast(feed(items + item("3.0")));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "The update feed lists more than 1000 releases, so it was not read.");
}

TEST(Appcast, BestUpdateIsTheNewestUpgradeNeverTheRunningOrAnOlderOne) {
    auto items = parseAppcast(feed(item("1.0") + item("1.2b1") + item("1.1") + item("0.9")));
    ASSERT_TRUE(items);
    EXPECT_EQ(bestUpdate(*items, "1.0")->version, "1.2b1");
    EXPECT_EQ(bestUpdate(*items, "1.1")->version, "1.2b1");
    EXPECT_EQ(bestUpdate(*items, "1.2"), std::nullopt);
    EXPECT_EQ(bestUpdate(*items, "1.2b1"), std::nullopt);
    EXPECT_EQ(bestUpdate({}, "1.0"), std::nullopt);
}

TEST(UpdateAddress, HttpsAnywhereAndPlainHttpOnlyToLoopback) {
    const struct {
        const char* address;
        bool allowed;
    } cases[] = {
        {"https://updates.example.invalid/feed.xml", true},
        {"http://127.0.0.1:9000/feed.xml", true},
        {"http://127.4.5.6/feed.xml", true},
        {"http://[::1]:9000/feed.xml", true},
        {"http://localhost:9000/feed.xml", false},
        {"http://example.invalid/feed.xml", false},
        {"http://128.0.0.1/feed.xml", false},
        {"http://127.0.0.1:9000@example.invalid/feed.xml", false},
        {"http://127.0.0.1\\@example.invalid/", false},
        {"https://example.invalid/a b", false},
        {"ftp://127.0.0.1/feed.xml", false},
        {"file:///etc/passwd", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isAllowedUpdateAddress(c.address), c.allowed) << c.address;
}

}  // namespace
}  // namespace nimbal::Updater
