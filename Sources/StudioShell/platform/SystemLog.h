#pragma once
// The system log: syslog(3) under the ident "nimbal", which the journal picks up.
// Tests capture the same lines through a sink; NIMBAL_LOG_STDERR=1 also echoes them.
#include <functional>
#include <string>

namespace nimbal::SystemLog {

void write(const std::string& line);

// Replaces the test sink (nullptr removes it). The sink runs on the writing thread.
void setSink(std::function<void(const std::string&)> sink);

}  // namespace nimbal::SystemLog
