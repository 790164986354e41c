#pragma once
// What the password database says about the user running the shell.
#include <string>

namespace nimbal::UserAccount {

// $HOME, else the password database's home folder, else "/".
std::string homeFolder();
// The user's login shell from the password database, else "/bin/sh".
std::string loginShell();

}  // namespace nimbal::UserAccount
