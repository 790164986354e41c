// Publishing a release without other software:
//   nimbal-publish keygen KEYFILE          new key pair; prints the public key
//   nimbal-publish public-key KEYFILE      prints the public key of the secret key in KEYFILE
//   nimbal-publish sign KEYFILE ARCHIVE    prints the archive's signature
//   nimbal-publish item KEYFILE ARCHIVE URL VERSION [DISPLAY]   prints the feed's <item>
//   nimbal-publish set-channel --info INFO --feed-url URL --key KEYFILE
//       writes the feed address and the key's public half into a bundle's Info.json
//   nimbal-publish add-item --feed FEED --archive ARCHIVE --url URL --key KEYFILE
//       puts the archive's item first in FEED (made when missing; an item of the same version
//       is replaced, the others kept) and signs the feed as a whole into FEED.sig
//   nimbal-publish sign-feed KEYFILE FEED  (re)writes FEED.sig
// KEYFILE holds the secret key (base64) and is created readable by its owner only. The
// version an item offers is read from the archive's own Info.json, so the two cannot disagree.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "Updater/Appcast.h"
#include "Updater/Signature.h"
#include "Updater/UpdateAddress.h"

namespace fs = std::filesystem;
using namespace nimbal::Updater;

namespace {

int usage() {
    std::cerr << "usage: nimbal-publish keygen KEYFILE\n"
                 "       nimbal-publish public-key KEYFILE\n"
                 "       nimbal-publish sign KEYFILE ARCHIVE\n"
                 "       nimbal-publish item KEYFILE ARCHIVE URL VERSION [DISPLAY-VERSION]\n"
                 "       nimbal-publish set-channel --info INFO --feed-url URL --key KEYFILE\n"
                 "       nimbal-publish add-item --feed FEED --archive ARCHIVE --url URL "
                 "--key KEYFILE\n"
                 "       nimbal-publish sign-feed KEYFILE FEED\n";
    return 2;
}

int fail(const std::string& why) {
    std::cerr << "nimbal-publish: " << why << "\n";
    return 1;
}

std::string xmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

bool readKey(const fs::path& file, std::string& key) {
    std::ifstream in(file);
    if (!in || !std::getline(in, key) || key.empty() || !publicKeyOf(key)) {
        std::cerr << "nimbal-publish: cannot read the secret key in " << file << "\n";
        return false;
    }
    return true;
}

bool readWhole(const fs::path& file, std::string& text) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

// Written to a file of its own beside `file`, then renamed over it: a reader, or the upload
// beside it, finds the old text or the new one, whole.
bool writeWhole(const fs::path& file, const std::string& text) {
    const fs::path temporary = file.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!(out << text) || !out.flush()) return false;
    }
    std::error_code ec;
    fs::rename(temporary, file, ec);
    return !ec;
}

int keygen(const fs::path& file) {
    const KeyPair pair = makeKeyPair();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror(("nimbal-publish: " + file.string()).c_str());
        return 1;
    }
    const std::string line = pair.secretKey + "\n";
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!ok) return 1;
    std::cout << pair.publicKey << "\n";
    return 0;
}

// The Info.json of the archive's single top folder.
std::optional<nlohmann::json> archiveInfo(const fs::path& file) {
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
    archive_read_support_format_all(a.get());
    archive_read_support_filter_all(a.get());
    if (archive_read_open_filename(a.get(), file.c_str(), 64 * 1024) != ARCHIVE_OK)
        return std::nullopt;
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) {
        const fs::path name = archive_entry_pathname(entry);
        auto part = name.begin();
        if (part == name.end() || ++part == name.end() || *part != "Info.json" ||
            ++part != name.end())
            continue;
        std::string text;
        char buffer[16 * 1024];
        for (la_ssize_t n; (n = archive_read_data(a.get(), buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        auto info = nlohmann::json::parse(text, nullptr, false);
        if (info.is_object()) return info;
        return std::nullopt;
    }
    return std::nullopt;
}

std::string itemText(const std::string& url, const std::string& version, const std::string& display,
                     std::uintmax_t length, const std::string& signature) {
    return "<item>\n  <title>" + xmlEscaped(display) + "</title>\n  <nimbal:version>" +
           xmlEscaped(version) + "</nimbal:version>\n  <nimbal:shortVersionString>" +
           xmlEscaped(display) + "</nimbal:shortVersionString>\n  <enclosure url=\"" +
           xmlEscaped(url) + "\" length=\"" + std::to_string(length) +
           "\" type=\"application/x-xz\" nimbal:edSignature=\"" + signature + "\"/>\n</item>\n";
}

int signFeed(const std::string& key, const fs::path& feed) {
    std::string text;
    if (!readWhole(feed, text)) return fail("cannot read " + feed.string());
    const auto signature = signBytes(text, key);
    if (!signature || !writeWhole(feed.string() + ".sig", *signature + "\n"))
        return fail("cannot sign " + feed.string());
    return 0;
}

// --name value pairs; absent when one is unknown or without a value.
std::optional<std::map<std::string, std::string>> options(
    int argc, char** argv, int from, std::initializer_list<const char*> names) {
    std::map<std::string, std::string> out;
    for (int i = from; i < argc; i += 2) {
        const std::string name = argv[i];
        bool known = false;
        for (const char* n : names) known = known || name == n;
        if (!known || i + 1 >= argc) return std::nullopt;
        out[name] = argv[i + 1];
    }
    if (out.size() != names.size()) return std::nullopt;
    return out;
}

int setChannel(const std::map<std::string, std::string>& o) {
    std::string key;
    if (!readKey(o.at("--key"), key)) return 1;
    const std::string feedUrl = o.at("--feed-url");
    if (!isAllowedUpdateAddress(feedUrl)) return fail(feedUrl + " is not an https address");
    const fs::path infoFile = o.at("--info");
    std::string text;
    if (!readWhole(infoFile, text)) return fail("cannot read " + infoFile.string());
    auto info = nlohmann::json::parse(text, nullptr, false);
    if (!info.is_object()) return fail(infoFile.string() + " is not a JSON object");
    info["SUFeedURL"] = feedUrl;
    // Derived here, from the key the release is signed with, so the two never disagree.
    info["SUPublicEDKey"] = *publicKeyOf(key);
    if (!writeWhole(infoFile, info.dump(2) + "\n"))
        return fail("cannot write " + infoFile.string());
    return 0;
}

std::string feedHead() {
    return std::string(
               "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" "
               "xmlns:nimbal=\"") +
           kFeedNamespace + "\">\n<channel>\n<title>Nimbal</title>\n";
}
constexpr const char* kFeedTail = "</channel>\n</rss>\n";

int addItem(const std::map<std::string, std::string>& o) {
    std::string key;
    if (!readKey(o.at("--key"), key)) return 1;
    const fs::path archive = o.at("--archive"), feed = o.at("--feed");
    const std::string url = o.at("--url");
    if (!isAllowedUpdateAddress(url)) return fail(url + " is not an https address");
    const auto info = archiveInfo(archive);
    if (!info || !(*info)["CFBundleVersion"].is_string())
        return fail(archive.string() + " holds no bundle with a CFBundleVersion");
    const std::string version = (*info)["CFBundleVersion"];
    const auto shortVersion = info->find("CFBundleShortVersionString");
    const std::string display = shortVersion != info->end() && shortVersion->is_string()
                                    ? shortVersion->get<std::string>()
                                    : version;
    const auto signature = signFile(archive, key);
    if (!signature) return fail("cannot sign " + archive.string());

    // The feed keeps the items this tool wrote before it, one per version, newest first.
    std::string items;
    if (fs::exists(feed)) {
        std::string text;
        if (!readWhole(feed, text)) return fail("cannot read " + feed.string());
        const auto parsed = parseAppcast(text);
        if (!parsed) return fail(feed.string() + ": " + parsed.error());
        for (std::size_t at = 0; (at = text.find("<item>", at)) != std::string::npos;) {
            const auto end = text.find("</item>", at);
            if (end == std::string::npos) return fail(feed.string() + " has an unclosed item");
            const std::string one = text.substr(at, end + 7 - at) + "\n";
            if (one.find("<nimbal:version>" + xmlEscaped(version) + "</nimbal:version>") ==
                std::string::npos)
                items += one;
            at = end + 7;
        }
    }
    const std::string text = feedHead() +
                             itemText(url, version, display, fs::file_size(archive), *signature) +
                             items + kFeedTail;
    if (!parseAppcast(text)) return fail("the new feed would not read back");
    if (!writeWhole(feed, text)) return fail("cannot write " + feed.string());
    return signFeed(key, feed);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string command = argv[1];
    if (command == "keygen" && argc == 3) return keygen(argv[2]);
    std::string key;
    if (command == "public-key" && argc == 3) {
        if (!readKey(argv[2], key)) return 1;
        std::cout << *publicKeyOf(key) << "\n";
        return 0;
    }
    if (command == "sign-feed" && argc == 4) {
        if (!readKey(argv[2], key)) return 1;
        return signFeed(key, argv[3]);
    }
    if (command == "set-channel") {
        auto o = options(argc, argv, 2, {"--info", "--feed-url", "--key"});
        return o ? setChannel(*o) : usage();
    }
    if (command == "add-item") {
        auto o = options(argc, argv, 2, {"--feed", "--archive", "--url", "--key"});
        return o ? addItem(*o) : usage();
    }
    if ((command == "sign" && argc == 4) || (command == "item" && (argc == 6 || argc == 7))) {
        if (!readKey(argv[2], key)) return 1;
        const fs::path archive = argv[3];
        const auto signature = signFile(archive, key);
        if (!signature) return fail("cannot sign " + archive.string());
        if (command == "sign") {
            std::cout << *signature << "\n";
            return 0;
        }
        const std::string url = argv[4], version = argv[5];
        const std::string display = argc == 7 ? argv[6] : version;
        if (!isAllowedUpdateAddress(url)) return fail(url + " is not an https address");
        std::cout << itemText(url, version, display, fs::file_size(archive), *signature);
        return 0;
    }
    return usage();
}
