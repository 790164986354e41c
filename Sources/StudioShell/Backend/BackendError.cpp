/*
 * Builds the start-failure values and turns them into the text shown to the user. Each factory
 * fills only the fields its kind uses, leaving status 0 and an empty tail otherwise, and
 * `description` picks the text by kind.
 */
#include "StudioShell/Backend/BackendError.h"

#include "ShellPolicy/PlatformTexts.h"
#include "StudioShell/Bundle/Product.h"

namespace nimbal {

BackendError BackendError::exited(int32_t status, std::string tail) {
    return {Kind::exited, status, std::move(tail)};
}

BackendError BackendError::timeout(std::string tail) {
    return {Kind::timeout, 0, std::move(tail)};
}

BackendError BackendError::noNode() {
    return {Kind::noNode, 0, {}};
}

BackendError BackendError::noAppRoot() {
    return {Kind::noAppRoot, 0, {}};
}

std::string BackendError::description() const {
    return description(Product::name());
}

// The product name is used only for noNode.
std::string BackendError::description(const std::string& productName) const {
    switch (kind) {
        case Kind::exited:
            return "The backend exited with status " + std::to_string(status) +
                   " before it was ready.\n\n" + tail;
        case Kind::timeout:
            return "The backend did not become ready in time.\n\n" + tail;
        case Kind::noNode:
            return PlatformTexts::noNode(productName);
        case Kind::noAppRoot:
            return PlatformTexts::noAppRoot();
    }
    // Reached only if `kind` holds none of the enumerators, since every case above returns.
    return {};
}

}  // namespace nimbal
