/*
 * Builds the menu bar as plain data and turns key equivalents into the text users read. menus()
 * assembles every menu from small helpers that wrap a title, key, modifiers and action into a
 * MenuEntry, so nothing here touches a native widget. Actions split in two: page commands carry an
 * id for the web page to run, while named actions belong to the application or its window. The
 * page ids that count without the page reporting them are listed in PageCommand::builtIn(), so an
 * id used in a menu and that set have to be kept in step.
 */
#include "ShellPolicy/MenuTable.h"

#include "ShellPolicy/AppPrefs.h"
#include "ShellPolicy/ShortcutLabel.h"
#include "ShellPolicy/Text.h"

namespace nimbal {

namespace {

MenuEntry item(std::string title, std::string key, KeyMods mods, MenuAction action) {
    return MenuEntry::item(MenuItemSpec(std::move(title), std::move(key), mods, std::move(action)));
}

// A row with no shortcut. The empty key makes MenuItemSpec drop modifiers as well, so the
// KeyMods() passed here could not take effect in any case.
MenuEntry plain(std::string title, MenuAction action) {
    return item(std::move(title), "", KeyMods(), std::move(action));
}

MenuAction page(std::string id) {
    return MenuAction::page(std::move(id));
}
// A command done by the action of that name: "app." ones are the application's, "win." ones
// the window's (the web view's editing commands among them).
MenuAction act(std::string name) {
    return MenuAction::action(std::move(name));
}

constexpr KeyMods cmd = KeyMods::command;
constexpr KeyMods opt = KeyMods::option;
constexpr KeyMods shf = KeyMods::shift;

}  // namespace

std::vector<MenuItemSpec> MenuSpec::items() const {
    std::vector<MenuItemSpec> out;
    // Separators and the server status row have no payload, so itemSpec() gives null and they are
    // left out; the rest keep their order. The File menu's ten entries give eight items... its two
    // separators are skipped.
    for (const auto& e : entries)
        if (const MenuItemSpec* payload = e.itemSpec()) out.push_back(*payload);
    return out;
}

namespace MenuTable {

std::vector<MenuSpec> menus(const std::string& app) {
    // One value copied wherever a menu needs a divider; entries are held by value, so the copies
    // share nothing.
    const MenuEntry sep = MenuEntry::separator();
    std::vector<MenuSpec> out;

    out.push_back({app,
                   MenuRole::app,
                   {
                       plain("About " + app, act("app.about")),
                       plain("Check for Updates…", act("app.check-for-updates")),
                       sep,
                       item("Settings…", ",", cmd, page("tab:settings")),
                       sep,
                       item("Quit " + app, "q", cmd, act("app.quit")),
                   }});

    // The export, rename and delete ids are not in PageCommand::builtIn(), so they count only
    // while the page's reported list names them; "new-chat" and "attach" always count.
    out.push_back({"File",
                   MenuRole::file,
                   {
                       item("New Chat", "n", cmd, page("new-chat")),
                       item("Attach Documents…", "d", cmd, page("attach")),
                       sep,
                       plain("Export Chat…", page("export-chat")),
                       plain("Rename Chat…", page("rename-chat")),
                       plain("Delete Chat", page("delete-chat")),
                       sep,
                       item("Close Window", "w", cmd, act("win.close")),
                   }});

    // Undo and Redo share the key "z" and differ only in the shift bit. Keys are written in lower
    // case with shift given as a modifier, never implied by a capital letter.
    out.push_back(
        {"Edit",
         MenuRole::edit,
         {
             item("Undo", "z", cmd, act("win.undo")),
             item("Redo", "z", cmd | shf, act("win.redo")),
             sep,
             item("Cut", "x", cmd, act("win.cut")),
             item("Copy", "c", cmd, act("win.copy")),
             item("Paste", "v", cmd, act("win.paste")),
             item("Paste and Match Style", "v", cmd | opt | shf, act("win.paste-as-plain-text")),
             item("Select All", "a", cmd, act("win.select-all")),
         }});

    // Toggle Inside offers "toggle-inside" to the page first and keeps "tab:inside", a built-in
    // id, as the command proper. The two backslash rows are told apart by the option bit alone.
    out.push_back(
        {"View",
         MenuRole::view,
         {
             item("Command Palette…", "k", cmd, page("palette")),
             sep,
             item("Chat", "1", cmd, page("tab:chat")),
             item("Models", "2", cmd, page("tab:models")),
             item("Server", "3", cmd, page("tab:server")),
             item("Settings", "4", cmd, page("tab:settings")),
             sep,
             item("Toggle Sidebar", "\\", cmd, page("toggle-sidebar")),
             item("Toggle Details", "\\", cmd | opt, page("toggle-inspector")),
             item("Toggle Inside", "i", cmd | shf, MenuAction::page("tab:inside", "toggle-inside")),
             sep,
             // Ctrl+Super is the desktop's own (workspaces, tiling): no key equivalent.
             plain("Enter Full Screen", act("win.fullscreen")),
             item("Reload Interface", "r", cmd | opt, act("app.reload")),
         }});

    // The status row between the server commands is a kind of its own, not an item, so
    // MenuSpec::items() does not return it.
    out.push_back({"Model",
                   MenuRole::model,
                   {
                       item("Load Model", "l", cmd, page("load")),
                       item("Switch Model…", "p", cmd, page("switch-model")),
                       item("Eject Model", "e", cmd, page("eject")),
                       sep,
                       plain("Load Options…", page("load-options")),
                       plain("Stop Generating", page("stop")),
                       plain("Retry Last Reply", page("retry")),
                       plain("See Inside", page("see-inside")),
                       sep,
                       plain("Server", act("app.toggle-server")),
                       MenuEntry::serverStatus(),
                       plain("Copy Server Address", act("app.copy-server-address")),
                       plain("Copy Example Request", act("app.copy-example-request")),
                       plain("Show Server", page("tab:server")),
                   }});

    // The table knows nothing of the window's state, so the row starts with the title for a window
    // that is not maximised; maximizeTitle(true) supplies the other one.
    out.push_back({"Window",
                   MenuRole::window,
                   {
                       item("Minimize", "m", cmd, act("win.minimize")),
                       plain(maximizeTitle(false), act("win.maximize")),
                       sep,
                       item(app, "0", cmd, act("app.show-window")),
                   }});

    out.push_back(
        {"Help",
         MenuRole::help,
         {
             item(app + " Help", "?", cmd, act("app.open-help")),
             plain("Keyboard Shortcuts", MenuAction::page("tab:settings", "settings:keyboard")),
             sep,
             plain("Show Data Folder", act("app.show-data-folder")),
             plain("Report an Issue", act("app.report-issue")),
         }});

    return out;
}

std::string maximizeTitle(bool maximized) {
    return maximized ? "Restore" : "Maximize";
}

// For "v" with command, option and shift the bits are 1 + 2 + 4 = 7: ctrl, alt and shift come out
// true, and super false because 7 has no bit 8. The key is looked up as "V".
std::string display(std::string_view key, KeyMods mods) {
    if (key.empty()) return {};
    // The keys' names are the hotkey's table; a key it lacks ("?") is its own name.
    std::string name = Text::upper(key);
    // Labels in the table are compared with the upper-cased key, which is why the upper-casing has
    // to come before this loop.
    for (const auto& [code, info] : Hotkey::keys())
        if (info.label == name) name = info.name;
    // Command is Ctrl, option Alt and control Super, as the key equivalents are bound.
    return ShortcutLabel::text({.ctrl = mods.contains(KeyMods::command),
                                .alt = mods.contains(KeyMods::option),
                                .shift = mods.contains(KeyMods::shift),
                                .super = mods.contains(KeyMods::control)},
                               name);
}

}  // namespace MenuTable

namespace PageCommand {

const std::set<std::string>& builtIn() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. "focus-input" is known here although no menu row uses it.
    static const std::set<std::string> ids{
        "palette",        "new-chat",         "load",       "eject",       "switch-model",
        "toggle-sidebar", "toggle-inspector", "attach",     "focus-input", "load-options",
        "stop",           "tab:chat",         "tab:models", "tab:inside",  "tab:settings",
        "tab:server",
    };
    return ids;
}

}  // namespace PageCommand

}  // namespace nimbal
