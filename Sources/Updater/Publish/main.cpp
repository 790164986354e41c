// Publishing a release without other software:
//   nimbal-publish keygen KEYFILE                    new key pair; prints the public key
//   nimbal-publish sign KEYFILE ARCHIVE               prints the archive's signature
//   nimbal-publish item KEYFILE ARCHIVE URL VERSION [DISPLAY]   prints the feed's <item>
// KEYFILE holds the secret key (base64) and is created readable by its owner only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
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
                 "       nimbal-publish sign KEYFILE ARCHIVE\n"
                 "       nimbal-publish item KEYFILE ARCHIVE URL VERSION [DISPLAY-VERSION]\n";
    return 2;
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
    if (!in || !std::getline(in, key) || key.empty()) {
        std::cerr << "nimbal-publish: cannot read the secret key in " << file << "\n";
        return false;
    }
    return true;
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string command = argv[1];
    if (command == "keygen" && argc == 3) return keygen(argv[2]);
    std::string key;
    if ((command == "sign" && argc == 4) || (command == "item" && (argc == 6 || argc == 7))) {
        if (!readKey(argv[2], key)) return 1;
        const fs::path archive = argv[3];
        const auto signature = signFile(archive, key);
        if (!signature) {
            std::cerr << "nimbal-publish: cannot sign " << archive << "\n";
            return 1;
        }
        if (command == "sign") {
            std::cout << *signature << "\n";
            return 0;
        }
        const std::string url = argv[4], version = argv[5];
        const std::string display = argc == 7 ? argv[6] : version;
        if (!isAllowedUpdateAddress(url)) {
            std::cerr << "nimbal-publish: " << url << " is not an https address\n";
            return 1;
        }
        std::cout << "<item>\n"
                  << "  <title>" << xmlEscaped(display) << "</title>\n"
                  << "  <nimbal:version>" << xmlEscaped(version) << "</nimbal:version>\n"
                  << "  <nimbal:shortVersionString>" << xmlEscaped(display)
                  << "</nimbal:shortVersionString>\n"
                  << "  <enclosure url=\"" << xmlEscaped(url) << "\" length=\""
                  << fs::file_size(archive) << "\" type=\"application/x-xz\" nimbal:edSignature=\""
                  << *signature << "\"/>\n"
                  << "</item>\n";
        return 0;
    }
    return usage();
}
