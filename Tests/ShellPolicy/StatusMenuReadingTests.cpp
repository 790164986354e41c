#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ShellPolicy/StatusMenuReading.h"

using namespace nimbal;

namespace {

// One call of a host on the menu, and for an AboutToShow of the root whether it may be an
// opening.
struct Call {
    enum Kind { layout, rows, aboutToShow } kind;
    std::vector<std::string> properties;
    bool opening = false;
};

}  // namespace

// The sequences that Debian 12's hosts send, from taking up the item to the second opening.
TEST(StatusMenuReading, EachHostsCalls) {
    const std::vector<std::string> bare = {"type", "children-display"};
    struct Case {
        const char* name;
        std::vector<Call> calls;
    } cases[] = {
        {"GNOME Shell: bare layout, an ask at once, the rows; later asks are openings",
         {{Call::layout, bare},
          {Call::aboutToShow, {}, false},
          {Call::rows, {}},
          {Call::aboutToShow, {}, true},
          {Call::layout, bare},
          {Call::aboutToShow, {}, false},
          {Call::rows, {}},
          {Call::aboutToShow, {}, true}}},
        {"xfce4-panel: the layout with its labels, every ask an opening",
         {{Call::layout, {"type", "label", "visible", "enabled", "children-display"}},
          {Call::rows, {}},
          {Call::aboutToShow, {}, true},
          {Call::aboutToShow, {}, true}}},
        {"LXQt: the layout with every property",
         {{Call::layout, {}}, {Call::layout, {}}, {Call::aboutToShow, {}, true}}},
        {"a host that asks before it reads anything",
         {{Call::aboutToShow, {}, true}, {Call::layout, {}}, {Call::aboutToShow, {}, true}}},
        {"rows read without their labels leave them unknown",
         {{Call::layout, bare},
          {Call::rows, {"enabled"}},
          {Call::aboutToShow, {}, false},
          {Call::rows, {"label"}},
          {Call::aboutToShow, {}, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StatusMenuReading reading;
        int index = 0;
        for (const auto& call : c.calls) {
            SCOPED_TRACE(index++);
            switch (call.kind) {
                case Call::layout:
                    reading.layoutRead(call.properties);
                    break;
                case Call::rows:
                    reading.rowsRead(call.properties);
                    break;
                case Call::aboutToShow:
                    EXPECT_EQ(reading.knowsRows(), call.opening);
                    break;
            }
        }
    }
}
