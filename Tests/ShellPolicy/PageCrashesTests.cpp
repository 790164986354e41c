#include <gtest/gtest.h>

#include <vector>

#include "ShellPolicy/PageCrashes.h"

using namespace nimbal;

namespace {

using Step = PageCrashes::Step;

Step reload(double delay, int inARow) {
    return Step{false, delay, inARow};
}
Step warn(int inARow) {
    return Step{true, 0, inARow};
}

}  // namespace

TEST(PageCrashes, CrashesSoonAfterTheirReloadBackOffThenAsk) {
    struct Case {
        const char* name;
        std::vector<double> sinceLoad;
        std::vector<Step> steps;
    } cases[] = {
        {"a lone crash reloads at once", {120}, {reload(0, 1)}},
        {"crashes in a row wait 1, 2, 4 s, then the user is asked",
         {2, 1, 1, 1, 1},
         {reload(0, 1), reload(1, 2), reload(2, 3), reload(4, 4), warn(5)}},
        {"a page that ran a while starts a new row",
         {2, 1, 30, 1},
         {reload(0, 1), reload(1, 2), reload(0, 1), reload(1, 2)}},
        {"after asking, the next crash is the first of a new row",
         {1, 1, 1, 1, 1, 1, 1},
         {reload(0, 1), reload(1, 2), reload(2, 3), reload(4, 4), warn(5), reload(0, 1),
          reload(1, 2)}},
    };
    for (const auto& c : cases) {
        PageCrashes crashes;
        for (size_t i = 0; i < c.sinceLoad.size(); ++i)
            EXPECT_EQ(crashes.crashed(c.sinceLoad[i]), c.steps[i]) << c.name << ", crash " << i + 1;
    }
}

TEST(PageCrashes, ChoosingReloadStartsANewRow) {
    PageCrashes crashes;
    for (int i = 0; i < 3; ++i) crashes.crashed(0);
    crashes.reset();
    EXPECT_EQ(crashes.crashed(0), reload(0, 1));
    EXPECT_EQ(crashes.crashed(0), reload(1, 2));
}
