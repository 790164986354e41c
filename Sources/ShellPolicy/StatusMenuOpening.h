#pragma once
// Whether the status menu is open, as far as the host lets it be known. Hosts differ: some ask
// for the menu (AboutToShow) and report it opened and closed; others only ask for it, on every
// opening, and never say it closed. So an opening is whichever of the two comes first, the
// same kind again begins the next opening, and an opening the host never reported ends once
// the host has been quiet for `quietClose`: any later call on the menu is traffic that keeps it.
#include <chrono>
#include <optional>

namespace nimbal {

class StatusMenuOpening {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds quietClose{3};

    enum class Event {
        // The host asks for the root menu before it shows it.
        aboutToShow,
        // The host's "opened" and "closed" events on the root.
        opened,
        closed,
        // Any other call on the menu: the host still has it.
        traffic,
    };

    // Returns true when `event` begins an opening, the moment to read everything afresh.
    bool on(Event event, Clock::time_point now);
    // Ends an unreported opening whose quiet time has run out by `now`.
    void expire(Clock::time_point now);

    bool open() const { return open_; }
    // When an unreported opening ends if nothing more comes; absent while closed or when the
    // host reported the opening and so will report its end.
    std::optional<Clock::time_point> closesAt() const;

private:
    void close();

    bool open_ = false;
    bool askedFor_ = false;
    bool reported_ = false;
    Clock::time_point lastHeard_{};
};

}  // namespace nimbal
