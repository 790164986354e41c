#include "ShellPolicy/StatusMenuOpening.h"

namespace nimbal {

bool StatusMenuOpening::on(Event event, Clock::time_point now) {
    expire(now);
    switch (event) {
        case Event::aboutToShow:
        case Event::opened: {
            bool& seen = event == Event::aboutToShow ? askedFor_ : reported_;
            // A host that both asks and reports sends each once per opening; the same one again
            // is the next opening, the earlier one having closed unreported.
            const bool begins = !open_ || seen;
            if (begins) {
                open_ = true;
                askedFor_ = false;
                reported_ = false;
            }
            seen = true;
            lastHeard_ = now;
            return begins;
        }
        case Event::closed:
            close();
            return false;
        case Event::traffic:
            if (open_) lastHeard_ = now;
            return false;
    }
    return false;
}

void StatusMenuOpening::expire(Clock::time_point now) {
    if (const auto end = closesAt(); end && now >= *end) close();
}

void StatusMenuOpening::close() {
    open_ = false;
    askedFor_ = false;
    reported_ = false;
}

std::optional<StatusMenuOpening::Clock::time_point> StatusMenuOpening::closesAt() const {
    if (!open_ || reported_) return std::nullopt;
    return lastHeard_ + quietClose;
}

}  // namespace nimbal
