#pragma once
// Cuts a byte stream that arrives in arbitrary chunks into lines ended by a line feed. A
// line split over several chunks (a UTF-8 character included) comes out whole; a pending
// line that grows past the cap is dropped whole, reported once, and the lines after it come
// out as usual. What is held never exceeds the cap plus one chunk.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nimbal {

class LineSplitter {
public:
    static constexpr std::size_t kDefaultCap = 1 << 20;

    explicit LineSplitter(std::size_t cap = kDefaultCap) : cap_(cap) {}

    // `onLine` gets each complete line without its line feed (a carriage return before it
    // stays); `onOverlong` runs once for each line dropped for its length.
    void feed(std::string_view chunk, const std::function<void(std::string_view)>& onLine,
              const std::function<void()>& onOverlong);

    // The stream has ended: the pending rest, when there is one, as its last line.
    std::optional<std::string> finish();

    std::size_t pending() const { return pending_.size(); }

private:
    std::size_t cap_;
    std::string pending_;
    bool discarding_ = false;  // inside a line already dropped; skip to its line feed
};

}  // namespace nimbal
