/*
 * Lines that lie inside one chunk are handed out as views without a copy, and pending_ collects
 * only what must wait for a later feed.
 */
#include "ShellProcess/LineSplitter.h"

#include <utility>

namespace nimbal {

void LineSplitter::feed(std::string_view chunk, const std::function<void(std::string_view)>& onLine,
                        const std::function<void()>& onOverlong) {
    std::size_t from = 0;
    while (from < chunk.size()) {
        const std::size_t lf = chunk.find('\n', from);
        if (lf == std::string_view::npos) {
            if (discarding_) return;
            pending_.append(chunk.substr(from));
            if (pending_.size() > cap_) {
                // Release the memory, not only the contents.
                std::string().swap(pending_);
                // With a cap of 4, "abc" and then "de" hold 5 bytes: the line is dropped and
                // reported here, and its line feed later just ends the skipping.
                discarding_ = true;
                onOverlong();
            }
            return;
        }
        const std::string_view piece = chunk.substr(from, lf - from);
        from = lf + 1;
        if (discarding_) {
            discarding_ = false;
            continue;
        }
        if (pending_.empty()) {
            if (piece.size() > cap_)
                onOverlong();
            else
                onLine(piece);
            continue;
        }
        pending_.append(piece);
        if (pending_.size() > cap_) {
            std::string().swap(pending_);
            onOverlong();
        } else {
            // Moved out before the call, so the splitter is already empty if onLine throws.
            const std::string line = std::move(pending_);
            pending_.clear();
            onLine(line);
        }
    }
}

std::optional<std::string> LineSplitter::finish() {
    // Resets the flag too, so the splitter can take another stream.
    const bool dropped = std::exchange(discarding_, false);
    std::string rest = std::move(pending_);
    pending_.clear();
    if (dropped || rest.empty()) return std::nullopt;
    return rest;
}

}  // namespace nimbal
