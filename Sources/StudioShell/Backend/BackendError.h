#pragma once
// Why the backend host could not be started, with the sentence the user sees.
#include <cstdint>
#include <string>

namespace nimbal {

struct BackendError {
    enum class Kind { exited, timeout, noNode, noAppRoot };

    Kind kind;
    int32_t status = 0;  // exited only
    std::string tail;    // exited and timeout: the host's last standard-error lines

    static BackendError exited(int32_t status, std::string tail);
    static BackendError timeout(std::string tail);
    static BackendError noNode();
    static BackendError noAppRoot();

    // The user-visible text, naming Product::name().
    std::string description() const;
    std::string description(const std::string& productName) const;

    bool operator==(const BackendError&) const = default;
};

}  // namespace nimbal
