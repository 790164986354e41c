#pragma once
// Which addresses the updater may fetch a feed or an archive from: HTTPS anywhere, plain
// HTTP only to this computer's loopback address (for tests and local mirrors).
#include <string>
#include <string_view>

namespace nimbal::Updater {

bool isAllowedUpdateAddress(std::string_view address);

// Where the feed's detached signature is served: beside it, the feed's path with ".sig"
// added (before any query or fragment).
std::string feedSignatureAddress(std::string_view feedAddress);

}  // namespace nimbal::Updater
