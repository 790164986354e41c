#pragma once
// The update feed: an RSS document whose items each describe one release and its archive.
//
//   <rss version="2.0" xmlns:nimbal="https://nimbal.app/xml/update">
//     <channel>
//       <item>
//         <title>Nimbal 0.2.0</title>
//         <nimbal:version>2027.01.05</nimbal:version>                     the build, ordered
//         <nimbal:shortVersionString>0.2.0</nimbal:shortVersionString>   what users see
//         <enclosure url="https://…/nimbal-0.2.0-linux-x86_64.tar.xz" length="123"
//                    type="application/x-xz" nimbal:edSignature="…base64…"/>
//       </item>
//     </channel>
//   </rss>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ShellPolicy/Expected.h"

namespace nimbal::Updater {

inline constexpr const char* kFeedNamespace = "https://nimbal.app/xml/update";

// The feed comes from a server the updater does not trust, so each field has a bound: an item
// with a longer one is left out, and a feed with more items is refused.
inline constexpr std::size_t kMaxAppcastItems = 1000;
inline constexpr std::size_t kMaxVersionLength = 64;     // the version and the short version
inline constexpr std::size_t kMaxAddressLength = 2048;   // the enclosure's url
inline constexpr std::size_t kMaxSignatureLength = 128;  // base64 of 64 bytes is 88
inline constexpr std::size_t kMaxLengthDigits = 20;      // a 64-bit length in decimal

struct AppcastItem {
    std::string version;
    std::string displayVersion;  // the short version string, else the version
    std::string url;
    std::uint64_t length = 0;
    std::string edSignature;  // base64 of the 64-byte Ed25519 signature of the archive
    bool operator==(const AppcastItem&) const = default;
};

// The usable items of a feed, in document order. An item without a version, an allowed
// enclosure address, a positive length or a signature is left out: it could never be
// installed. Fails with a sentence for the user when the text is not a feed at all, holds a
// document type declaration (whose entities could expand without bound) or lists more than
// kMaxAppcastItems items. Nothing in the text is ever expanded or loaded.
Expected<std::vector<AppcastItem>, std::string> parseAppcast(std::string_view xml);

// The newest item that is an upgrade of `runningVersion`, if any.
std::optional<AppcastItem> bestUpdate(const std::vector<AppcastItem>& items,
                                      std::string_view runningVersion);

}  // namespace nimbal::Updater
