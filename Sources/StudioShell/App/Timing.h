#pragma once
// The optional start-up trace: "[timing] ..." lines on standard error when
// NIMBAL_TIMING is "1". Both values are fixed at first use.
#include <optional>
#include <string>

namespace nimbal::Timing {

bool enabled();
// Seconds from the kernel's start time of this process to now.
double sinceStart();
// Appends a line feed and writes the line to standard error in one write.
void write(const std::string& line);
// Writes the mark when timing is enabled; `sinceStart` absent means "measure now".
void mark(const std::string& name, std::optional<double> sinceStart = std::nullopt,
          std::optional<double> pageMs = std::nullopt);

}  // namespace nimbal::Timing
