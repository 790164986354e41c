#include "ShellPolicy/MenuTable.h"

#include "ShellPolicy/Text.h"

namespace nimbal {

namespace {

constexpr std::array<std::pair<ShellAction, std::string_view>, 10> kShellActionNames{{
    {ShellAction::about, "about"},
    {ShellAction::checkForUpdates, "checkForUpdates"},
    {ShellAction::reloadInterface, "reloadInterface"},
    {ShellAction::showMainWindow, "showMainWindow"},
    {ShellAction::toggleServer, "toggleServer"},
    {ShellAction::copyServerAddress, "copyServerAddress"},
    {ShellAction::copyExampleRequest, "copyExampleRequest"},
    {ShellAction::openHelp, "openHelp"},
    {ShellAction::showDataFolder, "showDataFolder"},
    {ShellAction::reportIssue, "reportIssue"},
}};

MenuEntry item(std::string title, std::string key, KeyMods mods, MenuAction action) {
    return MenuEntry::item(MenuItemSpec(std::move(title), std::move(key), mods, std::move(action)));
}

MenuEntry plain(std::string title, MenuAction action) {
    return item(std::move(title), "", KeyMods(), std::move(action));
}

MenuAction page(std::string id) {
    return MenuAction::page(std::move(id));
}
MenuAction shell(ShellAction a) {
    return MenuAction::shell(a);
}
// System items keep another desktop's selector names as the menu's vocabulary; here they mean:
//   hide:, hideOtherApplications:, unhideAllApplications:  no such thing; the menu leaves them out
//   terminate:            quit the application
//   performClose:         close the window, which hides it
//   undo:, redo:          the web view's undo and redo
//   cut:, copy:, paste:   the web view's clipboard editing commands
//   pasteAsPlainText:     paste without the copied formatting
//   selectAll:            select all of the page, or of its focused field
//   toggleFullScreen:     enter or leave full screen
//   performMiniaturize:   minimise the window
//   performZoom:          maximise the window, or restore it from maximised
//   arrangeInFront:       raise and focus the window
MenuAction sys(std::string selector) {
    return MenuAction::system(std::move(selector));
}

constexpr KeyMods cmd = KeyMods::command;
constexpr KeyMods opt = KeyMods::option;
constexpr KeyMods shf = KeyMods::shift;
constexpr KeyMods ctl = KeyMods::control;

}  // namespace

std::string_view rawValue(ShellAction action) {
    for (const auto& [a, name] : kShellActionNames)
        if (a == action) return name;
    return {};
}

std::optional<ShellAction> shellActionFromRaw(std::string_view raw) {
    for (const auto& [a, name] : kShellActionNames)
        if (name == raw) return a;
    return std::nullopt;
}

const std::array<ShellAction, 10>& allShellActions() {
    static const std::array<ShellAction, 10> all = [] {
        std::array<ShellAction, 10> out{};
        for (std::size_t i = 0; i < kShellActionNames.size(); ++i)
            out[i] = kShellActionNames[i].first;
        return out;
    }();
    return all;
}

std::vector<MenuItemSpec> MenuSpec::items() const {
    std::vector<MenuItemSpec> out;
    for (const auto& e : entries)
        if (const MenuItemSpec* payload = e.itemSpec()) out.push_back(*payload);
    return out;
}

namespace MenuTable {

std::vector<MenuSpec> menus(const std::string& app) {
    const MenuEntry sep = MenuEntry::separator();
    std::vector<MenuSpec> out;

    out.push_back({app,
                   MenuRole::app,
                   {
                       plain("About " + app, shell(ShellAction::about)),
                       plain("Check for Updates…", shell(ShellAction::checkForUpdates)),
                       sep,
                       item("Settings…", ",", cmd, page("tab:settings")),
                       sep,
                       MenuEntry::services(),
                       sep,
                       item("Hide " + app, "h", cmd, sys("hide:")),
                       item("Hide Others", "h", cmd | opt, sys("hideOtherApplications:")),
                       plain("Show All", sys("unhideAllApplications:")),
                       sep,
                       item("Quit " + app, "q", cmd, sys("terminate:")),
                   }});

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
                       item("Close Window", "w", cmd, sys("performClose:")),
                   }});

    out.push_back(
        {"Edit",
         MenuRole::edit,
         {
             item("Undo", "z", cmd, sys("undo:")),
             item("Redo", "z", cmd | shf, sys("redo:")),
             sep,
             item("Cut", "x", cmd, sys("cut:")),
             item("Copy", "c", cmd, sys("copy:")),
             item("Paste", "v", cmd, sys("paste:")),
             item("Paste and Match Style", "v", cmd | opt | shf, sys("pasteAsPlainText:")),
             item("Select All", "a", cmd, sys("selectAll:")),
         }});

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
             item("Enter Full Screen", "f", cmd | ctl, sys("toggleFullScreen:")),
             item("Reload Interface", "r", cmd | opt, shell(ShellAction::reloadInterface)),
         }});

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
                       plain("Server", shell(ShellAction::toggleServer)),
                       MenuEntry::serverStatus(),
                       plain("Copy Server Address", shell(ShellAction::copyServerAddress)),
                       plain("Copy Example Request", shell(ShellAction::copyExampleRequest)),
                       plain("Show Server", page("tab:server")),
                   }});

    out.push_back({"Window",
                   MenuRole::window,
                   {
                       item("Minimize", "m", cmd, sys("performMiniaturize:")),
                       plain("Zoom", sys("performZoom:")),
                       sep,
                       item(app, "0", cmd, shell(ShellAction::showMainWindow)),
                       sep,
                       plain("Bring All to Front", sys("arrangeInFront:")),
                   }});

    out.push_back(
        {"Help",
         MenuRole::help,
         {
             item(app + " Help", "?", cmd, shell(ShellAction::openHelp)),
             plain("Keyboard Shortcuts", MenuAction::page("tab:settings", "settings:keyboard")),
             sep,
             plain("Show Data Folder", shell(ShellAction::showDataFolder)),
             plain("Report an Issue", shell(ShellAction::reportIssue)),
         }});

    return out;
}

std::string display(std::string_view key, KeyMods mods) {
    if (key.empty()) return {};
    std::string out;
    if (mods.contains(KeyMods::control)) out += "⌃";
    if (mods.contains(KeyMods::option)) out += "⌥";
    if (mods.contains(KeyMods::shift)) out += "⇧";
    if (mods.contains(KeyMods::command)) out += "⌘";
    out += Text::upper(key);
    return out;
}

}  // namespace MenuTable

namespace PageCommand {

const std::set<std::string>& builtIn() {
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
