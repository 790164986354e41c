#pragma once
// The standard selectors of the main menu on this desktop: editing commands go to the web
// view, window commands to the window, "terminate:" to the application's one quit path.
// Holds the view and the window weakly; once either is gone its commands do nothing.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nimbal {

class StudioWebView;

class SystemActions {
public:
    SystemActions(std::weak_ptr<StudioWebView> view, GtkWindow* window, std::function<void()> quit);
    ~SystemActions();
    SystemActions(const SystemActions&) = delete;
    SystemActions& operator=(const SystemActions&) = delete;

    // Unknown selectors do nothing.
    void perform(const std::string& selector);

    // The web view's editing command for an edit selector ("copy:" gives "Copy").
    static std::optional<std::string> editingCommand(std::string_view selector);

private:
    std::weak_ptr<StudioWebView> view_;
    GWeakRef window_;
    std::function<void()> quit_;
};

}  // namespace nimbal
