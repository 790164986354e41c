#pragma once
// What a screen reader finds of another process, through AT-SPI: an accessibility bus on the
// test's own session bus (at-spi2-core's launcher, with the bus daemon and registry it starts),
// snapshots of an application's accessible tree as libatspi reads them, and pressing a control
// the way a screen reader's user does (its default action).
#include <atspi/atspi.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "StudioShell/Harness/PanelHarness.h"
#include "Support/TestSupport.h"

namespace nimbal::test {

// While this lives, the programs a test starts have their toolkit's accessibility bridge on
// and reach the bus, and this process reads it. Every test process starts at most one.
class AccessibilityBus {
public:
    AccessibilityBus() {
        launcher_ = std::make_unique<Child>(std::vector<std::string>{
            "/usr/libexec/at-spi-bus-launcher", "--launch-immediately", "--a11y=1"});
        BusClient bus;
        if (!runMainLoopUntil([&] { return bus.hasOwner("org.a11y.Bus"); },
                              std::chrono::seconds(20)))
            throw std::runtime_error("the accessibility bus did not start");
        if (atspi_init() > 1) throw std::runtime_error("cannot reach the accessibility bus");
    }
    ~AccessibilityBus() {
        atspi_exit();
        // The launcher's process group holds the bus daemon and the registry it started.
        launcher_.reset();
    }
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;

private:
    // The test support turns the bridge off for every other test.
    ScopedEnv bridge_{"NO_AT_BRIDGE", std::nullopt};
    ScopedEnv toolkit_{"GTK_A11Y", std::nullopt};
    std::unique_ptr<Child> launcher_;
};

// One object of the tree as read at one moment.
struct Accessible {
    std::string role;  // AT-SPI's name of it: "frame", "push button"
    std::string name;
    std::string description;
    // The text interface's whole text, where it has one (the page's objects).
    std::string text;
    bool showing = false;
    std::vector<Accessible> children;

    // Depth first, this one included; null when nothing matches.
    const Accessible* find(const std::function<bool(const Accessible&)>& match) const {
        if (match(*this)) return this;
        for (const auto& c : children)
            if (const Accessible* found = c.find(match)) return found;
        return nullptr;
    }
    const Accessible* find(std::string_view role_, std::string_view name_) const {
        return find([&](const Accessible& a) { return a.role == role_ && a.name == name_; });
    }
    // Every object (this included) for which `match` holds, depth first.
    std::vector<const Accessible*> all(const std::function<bool(const Accessible&)>& match) const {
        std::vector<const Accessible*> out;
        if (match(*this)) out.push_back(this);
        for (const auto& c : children) {
            auto more = c.all(match);
            out.insert(out.end(), more.begin(), more.end());
        }
        return out;
    }
    // One line per object, indented by depth: for a failure's message.
    std::string print(int depth = 0) const {
        std::string out = std::string(std::size_t(depth) * 2, ' ') + "[" + role + "] '" + name +
                          "'" + (description.empty() ? "" : " desc='" + description + "'") +
                          (text.empty() || text == name ? "" : " text='" + text + "'") +
                          (showing ? "" : " (hidden)") + "\n";
        for (const auto& c : children) out += c.print(depth + 1);
        return out;
    }
};

namespace atspi_detail {

inline std::string taken(gchar* text) {
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

// A reference to the application accessible of process `pid`, or null.
inline AtspiAccessible* application(pid_t pid) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    AtspiAccessible* found = nullptr;
    const gint n = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint i = 0; i < n && !found; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app) continue;
        if (pid_t(atspi_accessible_get_process_id(app, nullptr)) == pid) {
            // Read afresh each time: what the toolkit changes must not come from a cache.
            atspi_accessible_set_cache_mask(app, ATSPI_CACHE_NONE);
            atspi_accessible_clear_cache(app);
            found = app;
        } else {
            g_object_unref(app);
        }
    }
    g_object_unref(desktop);
    return found;
}

inline Accessible read(AtspiAccessible* object, int depth) {
    Accessible out;
    out.role = taken(atspi_accessible_get_role_name(object, nullptr));
    out.name = taken(atspi_accessible_get_name(object, nullptr));
    out.description = taken(atspi_accessible_get_description(object, nullptr));
    if (AtspiText* text = atspi_accessible_get_text_iface(object)) {
        const gint length = atspi_text_get_character_count(text, nullptr);
        out.text = taken(atspi_text_get_text(text, 0, length, nullptr));
        g_object_unref(text);
    }
    if (AtspiStateSet* states = atspi_accessible_get_state_set(object)) {
        out.showing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
        g_object_unref(states);
    }
    if (depth > 40) return out;
    const gint n = atspi_accessible_get_child_count(object, nullptr);
    for (gint i = 0; i < n; ++i) {
        if (AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, nullptr)) {
            out.children.push_back(read(child, depth + 1));
            g_object_unref(child);
        }
    }
    return out;
}

// The first object under `object` (itself included) with this role and name: a new reference.
inline AtspiAccessible* findLive(AtspiAccessible* object, std::string_view role,
                                 std::string_view name) {
    if (taken(atspi_accessible_get_role_name(object, nullptr)) == role &&
        taken(atspi_accessible_get_name(object, nullptr)) == name)
        return static_cast<AtspiAccessible*>(g_object_ref(object));
    const gint n = atspi_accessible_get_child_count(object, nullptr);
    for (gint i = 0; i < n; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, nullptr);
        if (!child) continue;
        AtspiAccessible* found = findLive(child, role, name);
        g_object_unref(child);
        if (found) return found;
    }
    return nullptr;
}

}  // namespace atspi_detail

// The tree of the application that process `pid` runs, as read now; nothing while it has no
// accessible on the bus.
inline std::optional<Accessible> applicationTree(pid_t pid) {
    AtspiAccessible* app = atspi_detail::application(pid);
    if (!app) return std::nullopt;
    Accessible out = atspi_detail::read(app, 0);
    g_object_unref(app);
    return out;
}

// Reads the tree until `holds` is true of it (or `timeout` passes), turning the main loop in
// between; the last tree read.
inline Accessible treeWhen(pid_t pid, const std::function<bool(const Accessible&)>& holds,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    Accessible last;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (auto tree = applicationTree(pid)) {
            last = std::move(*tree);
            if (holds(last)) break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        runMainLoopFor(std::chrono::milliseconds(150));
    }
    return last;
}

// One step of a path through the tree: the first object below with this role and name.
struct AccessibleStep {
    std::string_view role;
    std::string_view name;
};

// Runs the default action (a button's "click") of the object at the end of `path` in the tree
// of `pid`, each step looked for below the one before, as a screen reader's user does; false
// when there is none.
inline bool pressAccessible(pid_t pid, const std::vector<AccessibleStep>& path) {
    AtspiAccessible* at = atspi_detail::application(pid);
    for (const auto& step : path) {
        if (!at) return false;
        AtspiAccessible* next = atspi_detail::findLive(at, step.role, step.name);
        g_object_unref(at);
        at = next;
    }
    if (!at) return false;
    bool done = false;
    if (AtspiAction* action = atspi_accessible_get_action_iface(at)) {
        done = atspi_action_do_action(action, 0, nullptr);
        g_object_unref(action);
    }
    g_object_unref(at);
    return done;
}

}  // namespace nimbal::test
