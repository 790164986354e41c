#pragma once
// Which addresses the updater may fetch a feed or an archive from: HTTPS anywhere, plain
// HTTP only to this computer's loopback address (for tests and local mirrors).
#include <string_view>

namespace nimbal::Updater {

bool isAllowedUpdateAddress(std::string_view address);

}  // namespace nimbal::Updater
