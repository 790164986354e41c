#pragma once
// What to do when the page's web content process ends. A crash long after the page last
// loaded reloads it at once; crashes that follow their reload closely are crashes in a row,
// and each waits longer before the next reload (1, 2, 4 ... up to 30 s); after a few in a
// row the user is asked instead of the page being reloaded again.
namespace nimbal {

class PageCrashes {
public:
    // A crash within this many seconds of the last load follows the one before it.
    static constexpr double soonAfterLoad = 30;
    // The crash in a row that asks the user instead of reloading.
    static constexpr int warnAt = 5;
    static constexpr double longestDelay = 30;

    struct Step {
        bool warn = false;
        // Seconds before the reload (0: at once); unused with `warn`.
        double delay = 0;
        // This crash's place in the row, from 1.
        int inARow = 0;
        bool operator==(const Step&) const = default;
    };

    // One more crash, `sinceLoad` seconds after the page last began to load. Asking the user
    // starts a new row.
    Step crashed(double sinceLoad);
    // The user chose to reload: the next crash is the first of a new row.
    void reset() { inARow_ = 0; }

private:
    int inARow_ = 0;
};

}  // namespace nimbal
