#pragma once
// Actions that stand in for the application's own in tests: each records its full name
// ("app.about") when it runs.
#include <gio/gio.h>

#include <string>
#include <vector>

namespace nimbal::test {

// Adds to `map` an enabled action named `fullName` without its "app."/"win." prefix, which
// appends `fullName` to `ran` each time it is activated. `ran` must outlive the action.
inline void addRecordingAction(GActionMap* map, const std::string& fullName,
                               std::vector<std::string>& ran) {
    const auto dot = fullName.find('.');
    GSimpleAction* action = g_simple_action_new(fullName.c_str() + dot + 1, nullptr);
    g_object_set_data_full(G_OBJECT(action), "full-name", g_strdup(fullName.c_str()), g_free);
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer out) {
                         static_cast<std::vector<std::string>*>(out)->push_back(
                             static_cast<const char*>(g_object_get_data(G_OBJECT(a), "full-name")));
                     }),
                     &ran);
    g_action_map_add_action(map, G_ACTION(action));
    g_object_unref(action);
}

}  // namespace nimbal::test
