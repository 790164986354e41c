#pragma once
// One row of the status menu as a dbusmenu item's properties. Only what differs from the
// item's current properties is set, so an unchanged row sends nothing to the host.
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;

namespace nimbal {

namespace StatusMenu {
struct Row;
}

namespace DbusmenuRow {

// Everything of `row` but its submenu's rows. A row keeps its type (separator or not) for the
// life of its item.
void apply(DbusmenuMenuitem* item, const StatusMenu::Row& row);

}  // namespace DbusmenuRow

}  // namespace nimbal
