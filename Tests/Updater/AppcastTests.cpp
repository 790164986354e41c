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

TEST(Appcast, EntitiesAndExternalFilesAreNeverExpanded) {
    const std::string xml = R"(<?xml version="1.0"?>
<!DOCTYPE rss [<!ENTITY leak SYSTEM "file:///etc/hostname">]>
<rss version="2.0" xmlns:nimbal="https://nimbal.app/xml/update"><channel>
<item><nimbal:version>2.0</nimbal:version><nimbal:shortVersionString>&leak;</nimbal:shortVersionString>
<enclosure url="https://example.invalid/2.tar.xz" length="5" nimbal:edSignature="c2ln"/></item>
</channel></rss>)";
    auto items = parseAppcast(xml);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0].displayVersion, "2.0") << "the entity must stay unexpanded";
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
