/*
 * Checks a JSON-backed settings store against real files under a temporary home. Values go in
 * through one store and are compared through its reads, through a second store on the same domain,
 * or by parsing the file itself. Each test creates its temporary home before its stores, so the
 * stores find their paths in it and are gone before it is. A change can be read back at once but
 * may reach the disk later, so tests flush or destroy the store before they look at the file.
 * Later tests replace the folder, the file or the environment to see what the store keeps, logs or
 * refuses.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "StudioShell/platform/DefaultsStore.h"
#include "StudioShell/platform/SystemLog.h"
#include "StudioShell/platform/XdgFolders.h"
#include "Support/TestSupport.h"

namespace nimbal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::readFile;
using test::TempHome;
using test::writeFile;

const char* kDomain = "app.nimbal.Tests";

// A binary json value is distinct from an array of numbers, so a store that gave bytes back as [1,
// 2] would fail the comparison.
json bytes(std::vector<uint8_t> b) {
    return json::binary(std::move(b));
}

// With exceptions off, bad text parses to a discarded value that is not an object. The reader
// thread below depends on this, since an exception leaving a thread ends the process.
json onDisk(const fs::path& file) {
    return json::parse(readFile(file), nullptr, /*allow_exceptions=*/false);
}

// Collects system log lines for the test's lifetime.
struct LogCapture {
    // Held while a line is appended, so that lines logged from different threads cannot corrupt
    // the vector.
    std::mutex m;
    std::vector<std::string> lines;
    LogCapture() {
        // The sink keeps a pointer to this object, so the destructor has to clear it. Declare the
        // capture before the store, so that whatever the store logs while loading or closing still
        // has a live target.
        SystemLog::setSink([this](const std::string& line) {
            std::lock_guard<std::mutex> g(m);
            lines.push_back(line);
        });
    }
    ~LogCapture() { SystemLog::setSink(nullptr); }
};

std::vector<uint8_t> everyByte() {
    std::vector<uint8_t> all;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop. The
    // 256 bytes make 85 groups of three and one byte over, so their base64 ends in padding.
    for (int i = 0; i < 256; ++i) all.push_back(uint8_t(i));
    return all;
}

TEST(DefaultsStore, EveryValueTypeSurvivesAReopen) {
    TempHome home;
    // The big integer is 2^53 + 1, which a double cannot hold, so a round trip through floating
    // point would show. Byte lengths 0 to 3 cover the empty text and each amount of base64
    // padding.
    const std::vector<std::pair<std::string, json>> values = {
        {"bool", true},
        {"boolFalse", false},
        {"int", int64_t(-42)},
        {"bigInt", int64_t(9007199254740993)},
        {"double", 0.1},
        {"string", "caf\u00e9 \u2026"},
        {"emptyString", ""},
        {"array", json::array({1, "two", 3.5, json::array(), bytes({1, 2})})},
        {"dict", json{{"x", 1}, {"nested", {{"b", bytes({9})}, {"s", "v"}}}}},
        {"emptyBytes", bytes({})},
        {"oneByte", bytes({0xff})},
        {"twoBytes", bytes({0x00, 0x10})},
        {"threeBytes", bytes({0xfb, 0xef, 0xbe})},
        {"allBytes", bytes(everyByte())},
    };
    {
        // The inner scope closes this store before the second one opens, so the values compared
        // after it have been through the file.
        DefaultsStore store(kDomain);
        for (const auto& [key, value] : values) store.set(value, key);
        for (const auto& [key, value] : values) EXPECT_EQ(store.object(key), value) << key;
    }
    DefaultsStore reopened(kDomain);
    for (const auto& [key, value] : values) EXPECT_EQ(reopened.object(key), value) << key;
    EXPECT_EQ(reopened.file(), home.config() / kDomain / "defaults.json");
    // Bytes are kept as base64 text.
    const json disk = onDisk(reopened.file());
    // The bits of fb ef be split into four groups of 111110, which is 62, or "+" in the standard
    // alphabet; the URL-safe one would give "-". The byte ff likewise yields 63, or "/".
    EXPECT_EQ(disk["threeBytes"], json({{"$data", "++++"}}));
    EXPECT_EQ(disk["twoBytes"], json({{"$data", "ABA="}}));
    EXPECT_EQ(disk["oneByte"], json({{"$data", "/w=="}}));
    EXPECT_EQ(disk["dict"]["nested"]["b"], json({{"$data", "CQ=="}}));
}

// A "$data" member is bytes only when it is exactly base64; anything else a file holds
// under that name is read as the object it is, not as bytes decoded from part of it.
TEST(DefaultsStore, DataMembersAreBytesOnlyWhenExactlyBase64) {
    // An absent expectation means the member must come back as the object it was, with its "$data"
    // text unchanged.
    const struct {
        const char* text;
        std::optional<std::vector<uint8_t>> bytes;
    } cases[] = {
        {"", std::vector<uint8_t>{}},
        {"/w==", std::vector<uint8_t>{0xff}},
        {"ABA=", std::vector<uint8_t>{0x00, 0x10}},
        {"++++AAAA", std::vector<uint8_t>{0xfb, 0xef, 0xbe, 0, 0, 0}},
        {"/w=", std::nullopt},       // not whole quads
        {"/w==/w==", std::nullopt},  // data after padding
        {"A===", std::nullopt},      // three padding characters
        {"AB=C", std::nullopt},      // padding inside a quad
        {"AB C", std::nullopt},      // outside the alphabet
        {"AB-_", std::nullopt},      // the URL-safe alphabet
        {"not base64!", std::nullopt},
    };
    for (const auto& c : cases) {
        TempHome home;
        const json member = {{"$data", c.text}};
        // The file has to be in place before the store is made, because the store loads it then.
        writeFile(home.config() / kDomain / "defaults.json", json({{"v", member}}).dump());
        DefaultsStore store(kDomain);
        EXPECT_EQ(store.object("v"), c.bytes ? bytes(*c.bytes) : member) << c.text;
    }
}

#ifndef NDEBUG
// The store is the main thread's: a debug build stops at a change made from another thread.
TEST(DefaultsStoreDeathTest, ChangesFromAnotherThreadStopADebugBuild) {
    TempHome home;
    DefaultsStore store(kDomain);
    // The statement runs in a child process, which has to die with a message matching the pattern;
    // the store in this process never sees the change.
    EXPECT_DEATH(std::thread([&] { store.set(json(1), "key"); }).join(),
                 "DefaultsStore::set.* was called off the main thread");
}
#endif

TEST(DefaultsStore, TypedReadsAnswerOnlyTheirOwnType) {
    TempHome home;
    DefaultsStore store(kDomain);
    store.set(json(true), "b");
    store.set(json(7), "i");
    store.set(json(7.5), "d");
    store.set(json("7"), "s");
    // This is 2^64 - 1, beyond the int64_t range, so integer() has to answer nothing rather than
    // wrap to -1.
    store.set(json(uint64_t(18446744073709551615ull)), "huge");
    store.set(bytes({1}), "data");

    using OB = std::optional<bool>;
    using OI = std::optional<int64_t>;
    using OS = std::optional<std::string>;
    // No conversions are allowed: true is not read as 1, 7.5 is not cut to 7, and the text "7" is
    // not read as a number.
    const struct {
        const char* key;
        OB boolean;
        OI integer;
        OS string;
    } cases[] = {
        {"b", true, std::nullopt, std::nullopt},
        {"i", std::nullopt, 7, std::nullopt},
        {"d", std::nullopt, std::nullopt, std::nullopt},
        {"s", std::nullopt, std::nullopt, "7"},
        {"huge", std::nullopt, std::nullopt, std::nullopt},
        {"data", std::nullopt, std::nullopt, std::nullopt},
        {"missing", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store.boolean(c.key), c.boolean) << c.key;
        EXPECT_EQ(store.integer(c.key), c.integer) << c.key;
        EXPECT_EQ(store.string(c.key), c.string) << c.key;
    }
}

TEST(DefaultsStore, EveryWriteLeavesACompleteJsonFileAndNoTemporaries) {
    TempHome home;
    DefaultsStore store(kDomain);
    EXPECT_FALSE(fs::exists(store.file()));  // nothing written until a change

    json expected = json::object();
    // Captures the expected object by reference, so each step below edits it alongside the store
    // and then compares the whole file, not just the changed key.
    const auto check = [&](const char* step) {
        store.flush();
        EXPECT_EQ(onDisk(store.file()), expected) << step;
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(store.file().parent_path()))
            names.push_back(e.path().filename().string());
        // Comparing the full listing makes a temporary file left behind by a save fail the step.
        EXPECT_EQ(names, std::vector<std::string>{"defaults.json"}) << step;
    };
    store.set(json("one"), "a");
    expected["a"] = "one";
    check("first set");
    store.set(json({1, 2}), "b");
    expected["b"] = {1, 2};
    check("second set");
    store.set(json("replaced"), "a");
    expected["a"] = "replaced";
    check("replace");
    store.removeObject("b");
    expected.erase("b");
    check("removeObject");
    // Setting an absent value has to act as a removal, leaving no key behind rather than a null.
    store.set(std::nullopt, "a");
    expected.erase("a");
    check("set absent");
    store.set(json("x"), "c");
    // Null also removes the key: "c" held "x" a moment before, yet the expected object is still
    // the empty one left by the previous step.
    store.set(json(nullptr), "c");
    check("set null");
    EXPECT_EQ(DefaultsStore(kDomain).object("c"), std::nullopt);
}

TEST(DefaultsStore, QuickChangesAreReadAtOnceAndTheDiskEndsWithTheNewestNeverGoingBack) {
    TempHome home;
    const fs::path file = home.config() / kDomain / "defaults.json";
    // A reader beside the writer: every file it sees is whole, and counts never go back.
    std::atomic<bool> stop{false};
    // Only the reader thread touches these two while it runs, and the faults are read after the
    // join, so they need no lock. The stop flag is shared by both threads and is therefore atomic.
    std::vector<std::string> faults;
    int64_t highest = -1;
    std::thread reader([&] {
        while (!stop) {
            std::error_code ec;
            // The reader starts before the store exists, so a missing file is not a fault.
            if (!fs::exists(file, ec)) continue;
            const json disk = onDisk(file);
            // A const json may be indexed only by a key it holds. That is met here because the
            // writer sets "n" before "frame", and a discarded parse fails the first test and never
            // reaches the index.
            if (!disk.is_object() || !disk["n"].is_number_integer()) {
                faults.push_back("torn file: " + disk.dump());
                continue;
            }
            const auto n = disk["n"].get<int64_t>();
            // Equal counts are fine, since the reader can see one file many times and a change to
            // "frame" leaves the count alone. Reading 41 after 57 would be a fault.
            if (n < highest)
                faults.push_back(std::to_string(n) + " after " + std::to_string(highest));
            highest = std::max(highest, n);
        }
    });
    // The last count is 1999, which the check after the flush also spells out as "frame 1999";
    // change both together.
    constexpr int kChanges = 2000;
    {
        DefaultsStore store(kDomain);
        for (int n = 0; n < kChanges; ++n) {
            store.set(json(n), "n");
            store.set(json("frame " + std::to_string(n)), "frame");
            // What the store holds is the truth at once, whatever the disk says yet.
            ASSERT_EQ(store.integer("n"), n);
        }
        store.flush();
        EXPECT_EQ(onDisk(file), json({{"n", kChanges - 1}, {"frame", "frame 1999"}}));
        store.set(json("last"), "frame");
        // No flush: going away writes what is pending.
    }
    // Set after the store has closed, so the reader is still watching during the final write.
    stop = true;
    reader.join();
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_EQ(DefaultsStore(kDomain).string("frame"), "last");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"defaults.json"});
}

TEST(DefaultsStore, BrokenFileIsMovedAsideLoggedAndNeverOverwritten) {
    // Valid JSON is not enough: the array and the bare string parse, but count as broken because
    // the top level is not an object.
    const std::vector<std::pair<const char*, std::string>> broken = {
        {"torn write", R"({"KeepRunningInMenuBar": tr)"},
        {"empty file", ""},
        {"top-level array", R"(["a", "b"])"},
        {"not JSON", "KeepRunningInMenuBar=1\n"},
        {"bare string", R"("text")"},
    };
    for (const auto& [what, text] : broken) {
        TempHome home;
        LogCapture log;
        const fs::path file = home.config() / kDomain / "defaults.json";
        writeFile(file, text);

        DefaultsStore store(kDomain);
        EXPECT_EQ(store.object("KeepRunningInMenuBar"), std::nullopt) << what;
        EXPECT_EQ(readFile(file.string() + ".corrupt"), text) << what;
        EXPECT_FALSE(fs::exists(file)) << what;
        // Exactly one line per broken file, and it has to name the copy so that a user can find
        // the old settings.
        ASSERT_EQ(log.lines.size(), 1u) << what;
        EXPECT_NE(log.lines[0].find(file.string() + ".corrupt"), std::string::npos) << what;

        // The store goes on empty after moving the file, so the next save makes a new file with
        // just this key and leaves the copy as it was.
        store.set(json(true), "KeepRunningInMenuBar");
        store.flush();
        EXPECT_EQ(onDisk(file), json({{"KeepRunningInMenuBar", true}})) << what;
        EXPECT_EQ(readFile(file.string() + ".corrupt"), text) << what;
    }
}

TEST(DefaultsStore, ASecondBrokenFileDoesNotReplaceTheFirst) {
    TempHome home;
    const fs::path file = home.config() / kDomain / "defaults.json";
    writeFile(file, "first {");
    { DefaultsStore store(kDomain); }
    // The first store moved its file away and had no change to save, so the path is free for a
    // second broken file. Its copy has to take the next name, ".corrupt.1".
    writeFile(file, "second {");
    { DefaultsStore store(kDomain); }
    EXPECT_EQ(readFile(file.string() + ".corrupt"), "first {");
    EXPECT_EQ(readFile(file.string() + ".corrupt.1"), "second {");
}

TEST(DefaultsStore, AFailedSaveKeepsTheValuesInMemoryAndSaysSoOnce) {
    TempHome home;
    LogCapture log;
    DefaultsStore store(kDomain);
    store.set(json("kept"), "Before");
    store.flush();
    const fs::path folder = store.file().parent_path();
    ASSERT_TRUE(fs::exists(store.file()));
    // The folder cannot take the file any more; a plain file in its place stops root too,
    // which a read-only folder would not.
    auto breakFolder = [&] {
        fs::remove_all(folder);
        writeFile(folder, "not a folder");
    };
    auto failures = [&] {
        std::lock_guard<std::mutex> g(log.m);
        std::vector<std::string> out;
        // Searching backwards from position 0 can match only there, which makes this a test for
        // the prefix.
        for (const auto& l : log.lines)
            if (l.rfind("[shell] could not save ", 0) == 0) out.push_back(l);
        return out;
    };
    breakFolder();
    // Each change its own write (flushed), so three writes fail in a row.
    store.set(json(1), "First");
    store.flush();
    store.set(json(true), "Second");
    store.flush();
    store.removeObject("Before");
    store.flush();
    // These answers come from memory, as the folder is now a plain file; the removal has to hold
    // there too.
    EXPECT_EQ(store.integer("First"), 1);
    EXPECT_EQ(store.boolean("Second"), true);
    EXPECT_FALSE(store.object("Before"));
    const auto said = failures();
    ASSERT_EQ(said.size(), 1u) << "once, not once per change";
    EXPECT_EQ(said[0].rfind("[shell] could not save " + store.file().string() + ": ", 0), 0u)
        << said[0];
    EXPECT_NE(said[0].find("; changes are kept until the app quits"), std::string::npos) << said[0];

    // Usable again: the next change saves everything held, and a later failure is news.
    fs::remove(folder);
    // The folder does not exist at this point, so the save has to create it again. The file then
    // holds both changes whose writes failed, and lacks "Before", whose removal also failed to
    // reach the disk.
    store.set(json("x"), "Third");
    store.flush();
    EXPECT_EQ(onDisk(store.file()), (json{{"First", 1}, {"Second", true}, {"Third", "x"}}));
    breakFolder();
    store.set(json(2), "First");
    store.flush();
    // The count covers the whole test: one line for the first run of three failures, and one more
    // because a successful save came in between.
    EXPECT_EQ(failures().size(), 2u);
    EXPECT_EQ(store.integer("First"), 2);
}

TEST(DefaultsStore, DomainsAreSeparateFiles) {
    TempHome home;
    DefaultsStore a("app.nimbal.A");
    DefaultsStore b("app.nimbal.B");
    a.set(json("from a"), "k");
    b.set(json("from b"), "k");
    a.set(json(1), "onlyA");
    a.flush();
    b.flush();
    // New stores are used for these reads so that the answers come from the files, not from what a
    // and b hold in memory.
    EXPECT_EQ(DefaultsStore("app.nimbal.A").string("k"), "from a");
    EXPECT_EQ(DefaultsStore("app.nimbal.B").string("k"), "from b");
    EXPECT_EQ(DefaultsStore("app.nimbal.B").object("onlyA"), std::nullopt);
    EXPECT_TRUE(fs::exists(home.config() / "app.nimbal.A/defaults.json"));
    EXPECT_TRUE(fs::exists(home.config() / "app.nimbal.B/defaults.json"));
}

TEST(DefaultsStore, PersistentDomainReadsTheOtherDomainFromDiskNow) {
    TempHome home;
    LogCapture log;
    DefaultsStore store(kDomain);
    EXPECT_EQ(store.persistentDomain("com.old.app"), std::nullopt);

    // Written after `store` was made: still seen, since it is read on each call.
    DefaultsStore("com.old.app").set(json{{"k", bytes({1, 2, 3})}}, "nested");
    EXPECT_EQ(store.persistentDomain("com.old.app"), json({{"nested", {{"k", bytes({1, 2, 3})}}}}));

    store.set(json(5), "mine");
    // No flush comes before this, so for its own domain the store has to include a change that may
    // not be on disk yet.
    EXPECT_EQ(store.persistentDomain(kDomain), json({{"mine", 5}}));

    // Another domain's broken file is not ours to move.
    const fs::path broken = home.config() / "com.broken.app/defaults.json";
    writeFile(broken, "{");
    // Making a store on this domain would move the broken file aside and log it; this read has to
    // do neither.
    EXPECT_EQ(store.persistentDomain("com.broken.app"), std::nullopt);
    EXPECT_EQ(readFile(broken), "{");
    EXPECT_TRUE(log.lines.empty());
}

TEST(DefaultsStore, DomainNamesCannotLeaveTheConfigFolder) {
    TempHome home;
    // Both files are bait. Without them, a name that did leave its folder would also answer
    // nothing, simply because no file was there.
    writeFile(home.home() / "outside/defaults.json", R"({"secret": 1})");
    writeFile(home.config() / "defaults.json", R"({"secret": 2})");
    DefaultsStore store(kDomain);
    // The explicit length 3 keeps the zero byte inside the last name; built from the literal
    // alone, the string would end at "a".
    const std::vector<std::string> names = {"../outside", "..",  ".",
                                            "",           "a/b", std::string("a\0b", 3)};
    for (const auto& name : names) EXPECT_EQ(store.persistentDomain(name), std::nullopt) << name;
    // A read of a bad name answers nothing, but making a store on one throws, so no store can
    // exist that would write outside the folder.
    EXPECT_THROW(DefaultsStore("../outside"), std::invalid_argument);
    EXPECT_THROW(DefaultsStore(""), std::invalid_argument);
}

TEST(DefaultsStore, FollowsXdgConfigHome) {
    TempHome home;
    {
        test::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(Xdg::configHome(), home.home() / ".config");
    }
    {
        test::ScopedEnv xdg("XDG_CONFIG_HOME", "relative/ignored");
        // A relative value is treated as if the variable were unset.
        EXPECT_EQ(Xdg::configHome(), home.home() / ".config");
    }
    test::TempDir other;
    test::ScopedEnv xdg("XDG_CONFIG_HOME", other.path().string());
    // The unnamed store is destroyed at the end of this statement, which writes the pending change
    // before the next line looks for the file.
    DefaultsStore(kDomain).set(json(1), "k");
    EXPECT_TRUE(fs::exists(other.path() / kDomain / "defaults.json"));
}

}  // namespace
}  // namespace nimbal
