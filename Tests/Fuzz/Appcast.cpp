// Feeds arbitrary bytes to the update feed reader, as the feed's server could, checking that
// what it reads keeps the bounds the updater relies on and that a document type declaration
// never gets through.
#include "Updater/Appcast.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Updater/UpdateAddress.h"
#include "Updater/VersionOrder.h"

using namespace nimbal;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool mentions(std::string_view text, std::string_view word) {
    return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
               return std::toupper(static_cast<unsigned char>(a)) == b;
           }) != text.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto items = Updater::parseAppcast(text);
    if (!items) {
        require(!items.error().empty());
        return 0;
    }
    require(!mentions(text, "<!DOCTYPE") && !mentions(text, "<!ENTITY"));
    require(items->size() <= Updater::kMaxAppcastItems);
    for (const auto& item : *items) {
        require(!item.version.empty() && item.version.size() <= Updater::kMaxVersionLength);
        require(!item.displayVersion.empty() &&
                item.displayVersion.size() <= Updater::kMaxVersionLength);
        require(item.url.size() <= Updater::kMaxAddressLength);
        require(Updater::isAllowedUpdateAddress(item.url));
        require(!item.edSignature.empty() &&
                item.edSignature.size() <= Updater::kMaxSignatureLength);
        require(item.length > 0);
    }
    if (auto best = Updater::bestUpdate(*items, "1.0"))
        require(Updater::isUpgrade(best->version, "1.0"));
    return 0;
}
