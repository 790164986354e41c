#pragma once
// Strict UTF-8 validation: no overlong forms, no surrogates, nothing above U+10FFFF.
#include <string_view>

namespace nimbal::Utf8 {

bool isValid(std::string_view bytes);

}  // namespace nimbal::Utf8
