#pragma once
// Whether a host knows what the status menu's rows say, from its calls on the menu in the
// order they come (one of these for each host). A host that reads the layout without the rows' labels has not shown the
// menu until it reads them: GNOME Shell's AppIndicator extension, taking up an item, reads the
// bare layout, asks for the root (AboutToShow) at once and only then reads the rows, so that
// ask is its preparation, not an opening. Hosts that read the labels with the layout (or all
// properties, an empty list) know the rows from their first reading on.
#include <string>
#include <vector>

namespace nimbal {

class StatusMenuReading {
public:
    // GetLayout, asking for `properties` (none: every property).
    void layoutRead(const std::vector<std::string>& properties);
    // GetGroupProperties or GetProperty, asking for `properties` (none: every property).
    void rowsRead(const std::vector<std::string>& properties);
    // Whether an AboutToShow of the root now may be an opening.
    bool knowsRows() const { return knowsRows_; }

private:
    bool knowsRows_ = true;
};

}  // namespace nimbal
