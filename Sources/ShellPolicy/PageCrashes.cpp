/*
 * Counts crashes that closely follow a load and turns the count into a wait or a question for the
 * user.
 */
#include "ShellPolicy/PageCrashes.h"

#include <algorithm>
#include <cmath>

namespace nimbal {

PageCrashes::Step PageCrashes::crashed(double sinceLoad) {
    // A crash at exactly 30 seconds already starts a new row.
    inARow_ = sinceLoad < soonAfterLoad ? inARow_ + 1 : 1;
    Step step;
    step.inARow = inARow_;
    if (inARow_ >= warnAt) {
        step.warn = true;
        inARow_ = 0;
        return step;
    }
    // The second crash waits 2^0 = 1 second, the third 2, the fourth 4; the fifth has returned
    // above with a warning.
    step.delay = inARow_ == 1 ? 0 : std::min(longestDelay, std::ldexp(1.0, inARow_ - 2));
    return step;
}

}  // namespace nimbal
