#pragma once
// Reading a descriptor until its end, the one read loop for pipes and files alike.
#include <string>

namespace nimbal {

// What a descriptor gave: every byte read, and the errno of the read that failed (0 when it
// reached its end).
struct ReadOutcome {
    std::string bytes;
    int error = 0;
};

// Reads `fd` until end of file or a read fails, retrying reads a signal interrupted. Blocks;
// leaves `fd` open.
ReadOutcome readToEnd(int fd);

}  // namespace nimbal
