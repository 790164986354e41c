#pragma once
// This process's environment as a value, so rules that read it can be handed another one.
#include <map>
#include <string>

namespace nimbal {

using Environment = std::map<std::string, std::string>;

Environment processEnvironment();

}  // namespace nimbal
