#pragma once
// The About panel's copyright line. A date-based build number carries the year it was
// built; anything else takes the year it is now.
#include <string>
#include <string_view>

namespace nimbal::AboutText {

// The version's first four characters when there are four and each is a number, else
// `currentYear` in decimal.
std::string copyrightYear(std::string_view version, int currentYear);

// "© " + year + " " + lab.
std::string copyrightLine(std::string_view version, int currentYear, std::string_view lab);

}  // namespace nimbal::AboutText
