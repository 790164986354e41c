#pragma once
// A loopback update site for the updater's tests: the Node.js feed and file server of
// Tests/Fixtures/updates serving a folder, a key pair made here, release archives made from
// bundle folders, and a feed listing them.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Support/TestSupport.h"
#include "Updater/Signature.h"

namespace nimbal::test {

class UpdateSite {
public:
    UpdateSite() {
        server_ = std::make_unique<Child>(
            std::vector<std::string>{nodePath(),
                                     std::string(NIMBAL_FIXTURES_DIR) + "/updates/server.js",
                                     root_.path().string()},
            log_.path() / "server.log");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
            const std::string text = readFile(log_.path() / "server.log");
            if (auto at = text.find("port "); at != std::string::npos && text.back() == '\n')
                port_ = std::stoi(text.substr(at + 5));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_NE(port_, 0) << "the update site did not start";
    }

    const Updater::KeyPair& key() const { return key_; }
    const fs::path& root() const { return root_.path(); }
    std::string address(const std::string& file) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + file;
    }

    // Writes the feed with these <item> elements, signed by the site's key.
    void writeFeed(const std::vector<std::string>& items) const {
        std::string xml =
            "<?xml version=\"1.0\"?>\n<rss version=\"2.0\" "
            "xmlns:nimbal=\"https://nimbal.app/xml/update\"><channel>\n";
        for (const auto& item : items) xml += item;
        writeFeedText(xml + "</channel></rss>\n");
    }

    // Writes `text` as the feed and its detached signature by `secretKey` (the site's key
    // unless given) beside it; with an empty key, no signature at all.
    void writeFeedText(const std::string& text,
                       std::optional<std::string> secretKey = std::nullopt) const {
        writeFile(root() / "feed.xml", text);
        std::error_code ec;
        fs::remove(root() / "feed.xml.sig", ec);
        const std::string signer = secretKey.value_or(key_.secretKey);
        if (signer.empty()) return;
        const auto signature = Updater::signBytes(text, signer);
        ASSERT_TRUE(signature);
        writeFile(root() / "feed.xml.sig", *signature + "\n");
    }

    struct Item {
        std::string file;                      // the archive in the site's folder
        std::string version;                   // CFBundleVersion
        std::string display;                   // CFBundleShortVersionString
        std::string query;                     // added to the enclosure's address
        std::optional<std::string> secretKey;  // signs with another key when given
        std::optional<std::uint64_t> length;   // the archive's own length unless given
    };
    std::string item(const Item& i) const {
        const fs::path archive = root() / i.file;
        const auto signature = Updater::signFile(archive, i.secretKey.value_or(key_.secretKey));
        EXPECT_TRUE(signature);
        const std::uint64_t length = i.length.value_or(fs::file_size(archive));
        std::string url = address(i.file) + i.query;
        std::string escaped;
        for (char c : url) escaped += c == '&' ? std::string("&amp;") : std::string(1, c);
        return "<item><title>" + i.display + "</title><nimbal:version>" + i.version +
               "</nimbal:version><nimbal:shortVersionString>" + i.display +
               "</nimbal:shortVersionString><enclosure url=\"" + escaped + "\" length=\"" +
               std::to_string(length) + "\" type=\"application/x-xz\" nimbal:edSignature=\"" +
               signature.value_or("") + "\"/></item>\n";
    }

    // A tar.xz of `bundle` whose single top folder is `top`.
    static void pack(const fs::path& bundle, const std::string& top, const fs::path& archive) {
        // The fastest compression: a sanitizer build's bundle is large.
        const std::string command = "XZ_OPT=-0 tar -C '" + bundle.parent_path().string() +
                                    "' --transform 's,^" + bundle.filename().string() + "," + top +
                                    ",' -cJf '" + archive.string() + "' '" +
                                    bundle.filename().string() + "'";
        ASSERT_EQ(::system(command.c_str()), 0) << command;
    }

private:
    TempDir root_;
    TempDir log_;
    Updater::KeyPair key_ = Updater::makeKeyPair();
    std::unique_ptr<Child> server_;
    int port_ = 0;
};

// Every file, folder and link under `folder` with its kind, mode and contents: equal
// snapshots mean byte for byte the same tree.
inline std::map<std::string, std::string> treeSnapshot(const fs::path& folder) {
    std::map<std::string, std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        std::string value = std::to_string(st.st_mode) + ":";
        if (e.is_symlink())
            value += fs::read_symlink(e.path()).string();
        else if (e.is_regular_file())
            value += readFile(e.path());
        out[fs::relative(e.path(), folder).string()] = value;
    }
    return out;
}

// Sets one Info.json key of the bundle at `bundle`.
inline void setInfo(const fs::path& bundle, const nlohmann::json& changes) {
    auto info = nlohmann::json::parse(readFile(bundle / "Info.json"));
    info.update(changes);
    writeFile(bundle / "Info.json", info.dump(2));
}

}  // namespace nimbal::test
