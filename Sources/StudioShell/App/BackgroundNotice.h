#pragma once
// The desktop notification that says the application still runs after its window closed, for
// desktops where no status item can be seen to show it (no StatusNotifierWatcher on the bus,
// as on stock GNOME). Its buttons are the application's "show-window" and "quit" actions, so
// whichever notification server shows it reaches this instance. Posted at most once a run.
// Main thread only.
#include <gio/gio.h>

#include <string>

namespace nimbal {

class BackgroundNotice {
public:
    // The notification's id among the application's own.
    static constexpr const char* id = "running-in-background";
    // The application actions its buttons and its body activate.
    static constexpr const char* openAction = "app.show-window";
    static constexpr const char* quitAction = "app.quit";

    // Posts through `app` (a registered application). Without one there is nowhere to post.
    explicit BackgroundNotice(GApplication* app) : app_(app) {}
    BackgroundNotice(const BackgroundNotice&) = delete;
    BackgroundNotice& operator=(const BackgroundNotice&) = delete;

    // Posts the notice, unless it was posted before in this run.
    void post();
    bool posted() const { return posted_; }

    static std::string title(const std::string& name);
    static std::string body(const std::string& name);

private:
    GApplication* app_;
    bool posted_ = false;
};

}  // namespace nimbal
