#pragma once
// A real panel for the status item: Debian's xfce4-panel on the test's display and session bus,
// configured (in the test's own XDG config folder) with nothing but its systray plugin, which
// hosts StatusNotifierItems and provides the org.kde.StatusNotifierWatcher; or LXQt's panel with
// only its status notifier plugin; or GNOME Shell itself, with the AppIndicator extension on
// (its own top bar then). Screenshots of the strip they paint at the top of the screen find
// where the item came, for xdotool to click. Calls over the bus go through a connection of
// their own, as a panel's would, so the item under test (on the default
// connection of this process) answers them from the main loop.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "StudioShell/Harness/MenuHarness.h"
#include "Support/TestSupport.h"

namespace nimbal::test {

// The panel's configuration: one panel across the top of the screen, 32 px high, painted
// `rgba` (four doubles), holding only the systray.
inline std::string panelConfig(const std::string& rgba) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="background-style" type="uint" value="1"/>
      <property name="background-rgba" type="array">)" +
           rgba + R"(</property>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";
}

// How the panel looks: its grey paint (each channel, 0 to 1, as xfconf writes it) and the GTK
// theme it runs under, which gives its foreground (text, symbolic icons); empty for GTK's own.
struct PanelLook {
    std::string paint = "1";
    std::string theme;
};

// LXQt's panel as the other host: one panel across the top, 32 px high, painted opaque white
// (so a dark mark shows on it), holding only its status notifier plugin, which provides the
// watcher itself.
inline std::string lxqtPanelConfig() {
    return R"([General]
__userfile__=true
panels=panel1

[panel1]
alignment=-1
background-color=#ffffff
opacity=100
desktop=0
hidable=false
iconSize=22
lineCount=1
lockPanel=true
panelSize=32
plugins=statusnotifier
position=Top
width=100
width-percent=true

[statusnotifier]
type=statusnotifier
)";
}

// Rows of the screen across its width, as RGB bytes: by default the top ones, where the panels
// sit.
struct ScreenStrip {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;

    static ScreenStrip shoot(int height = 32, int top = 0) {
        ScreenStrip s;
        GdkWindow* root = gdk_get_default_root_window();
        GdkPixbuf* shot =
            gdk_pixbuf_get_from_window(root, 0, top, gdk_window_get_width(root), height);
        if (!shot) return s;
        s.width = gdk_pixbuf_get_width(shot);
        s.height = gdk_pixbuf_get_height(shot);
        const int n = gdk_pixbuf_get_n_channels(shot);
        const int stride = gdk_pixbuf_get_rowstride(shot);
        const guchar* px = gdk_pixbuf_get_pixels(shot);
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x)
                for (int c = 0; c < 3; ++c) s.rgb.push_back(px[y * stride + x * n + c]);
        g_object_unref(shot);
        return s;
    }
    // One pixel's luminance, 0 to 255; pixels are counted row by row.
    int luminance(std::size_t pixel) const {
        const std::uint8_t* p = &rgb[pixel * 3];
        return int(std::lround(0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]));
    }
    bool operator==(const ScreenStrip&) const = default;
};

// The centre of the pixels that differ between two shots of the strip, in its columns from
// `fromX` on: where something came.
inline std::optional<std::pair<int, int>> changedSpot(const ScreenStrip& before,
                                                      const ScreenStrip& after, int fromX = 0) {
    if (before.width != after.width || before.height != after.height) return std::nullopt;
    int minX = 1 << 30, maxX = -1, minY = 1 << 30, maxY = -1;
    for (int y = 0; y < after.height; ++y)
        for (int x = fromX; x < after.width; ++x) {
            const auto i = std::size_t(y * after.width + x) * 3;
            if (std::equal(&before.rgb[i], &before.rgb[i] + 3, &after.rgb[i])) continue;
            minX = std::min(minX, x);
            maxX = std::max(maxX, x);
            minY = std::min(minY, y);
            maxY = std::max(maxY, y);
        }
    if (maxX < 0) return std::nullopt;
    return std::pair{(minX + maxX) / 2, (minY + maxY) / 2};
}

// Runs xdotool on the test's display and waits for it to end.
inline void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    Child child(args);
    EXPECT_TRUE(runMainLoopUntil([&] { return !child.running(); }, std::chrono::seconds(10)));
}

// A connection to the test's session bus of its own.
class BusClient {
public:
    BusClient() {
        GError* error = nullptr;
        conn_ = g_dbus_connection_new_for_address_sync(
            g_getenv("DBUS_SESSION_BUS_ADDRESS"),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!conn_) throw std::runtime_error(error ? error->message : "no bus");
    }
    ~BusClient() {
        g_dbus_connection_close_sync(conn_, nullptr, nullptr);
        g_object_unref(conn_);
    }
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    // Calls a method and runs the main loop until the reply; null on an error.
    GVariant* call(const std::string& name, const std::string& path, const std::string& iface,
                   const std::string& method, GVariant* args = nullptr) {
        struct Wait {
            GVariant* reply = nullptr;
            bool done = false;
        } wait;
        g_dbus_connection_call(
            conn_, name.c_str(), path.c_str(), iface.c_str(), method.c_str(), args, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 20000, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                auto* w = static_cast<Wait*>(data);
                w->reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                w->done = true;
            },
            &wait);
        EXPECT_TRUE(runMainLoopUntil([&] { return wait.done; }, std::chrono::seconds(25)));
        return wait.reply;
    }
    // One property's value (a new reference), or null.
    GVariant* property(const std::string& name, const std::string& path, const std::string& iface,
                       const std::string& prop) {
        GVariant* reply = call(name, path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", iface.c_str(), prop.c_str()));
        if (!reply) return nullptr;
        GVariant* boxed = nullptr;
        g_variant_get(reply, "(v)", &boxed);
        g_variant_unref(reply);
        return boxed;
    }
    bool hasOwner(const std::string& name) {
        GVariant* reply =
            call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "NameHasOwner", g_variant_new("(s)", name.c_str()));
        if (!reply) return false;
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        return owned;
    }
    GDBusConnection* get() const { return conn_; }

private:
    GDBusConnection* conn_ = nullptr;
};

class PanelHarness : public MenuHarness {
protected:
    PanelHarness() {
        // The panel's settings daemon is started by the bus; it must see this test's folders.
        GVariantBuilder env;
        g_variant_builder_init(&env, G_VARIANT_TYPE("a{ss}"));
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                 "XDG_RUNTIME_DIR", "DISPLAY"})
            if (const char* value = g_getenv(name))
                g_variant_builder_add(&env, "{ss}", name, value);
        if (GVariant* r =
                bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "UpdateActivationEnvironment", g_variant_new("(a{ss})", &env)))
            g_variant_unref(r);
        writeFile(home.config() / "xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml",
                  panelConfig(R"(<value type="double" value="1"/><value type="double" value="1"/>
        <value type="double" value="1"/><value type="double" value="1"/>)"));
    }

    // Starts (or restarts) the panel and waits for its watcher on the bus.
    void startPanel() {
        panel.reset();
        std::vector<std::string> argv{"xfce4-panel", "--disable-wm-check"};
        if (!panelTheme.empty()) argv.insert(argv.begin(), {"env", "GTK_THEME=" + panelTheme});
        panel = std::make_unique<Child>(argv, home.home() / "panel.log");
        ASSERT_TRUE(runMainLoopUntil([&] { return bus.hasOwner("org.kde.StatusNotifierWatcher"); },
                                     std::chrono::seconds(40)));
    }
    // The panel's look from the next startPanel() on.
    void setPanelLook(const PanelLook& look) {
        std::string rgba;
        for (int i = 0; i < 3; ++i)
            rgba += R"(<value type="double" value=")" + look.paint + R"("/>)";
        writeFile(home.config() / "xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml",
                  panelConfig(rgba + R"(<value type="double" value="1"/>)"));
        panelTheme = look.theme;
    }
    // LXQt's panel in its place; false when it is not installed.
    bool startLxqtPanel() {
        gchar* program = g_find_program_in_path("lxqt-panel");
        const bool found = program != nullptr;
        g_free(program);
        if (!found) return false;
        writeFile(home.config() / "lxqt/panel.conf", lxqtPanelConfig());
        panel.reset();
        panel = std::make_unique<Child>(std::vector<std::string>{"lxqt-panel"},
                                        home.home() / "lxqt-panel.log");
        return runMainLoopUntil([&] { return bus.hasOwner("org.kde.StatusNotifierWatcher"); },
                                std::chrono::seconds(40));
    }
    // GNOME Shell in the panel's place, as the X11 window manager and compositor of the test's
    // display, with the AppIndicator extension on and out of its overview; what stopped it
    // when it cannot run here (not installed, no GL), else nothing. A shell that runs but
    // shows no item or keeps its overview is a failure too.
    std::optional<std::string> startGnomeShell() {
        gchar* program = g_find_program_in_path("gnome-shell");
        const bool found = program != nullptr;
        g_free(program);
        if (!found) return "gnome-shell is not installed";
        bool extension = false;
        for (const gchar* const* dir = g_get_system_data_dirs(); *dir && !extension; ++dir)
            extension = fs::exists(fs::path(*dir) / "gnome-shell/extensions" / kAppIndicatorUuid /
                                   "metadata.json");
        if (!extension) return "the AppIndicator extension is not installed";
        GSettingsSchema* schema = g_settings_schema_source_lookup(
            g_settings_schema_source_get_default(), "org.gnome.shell", TRUE);
        if (!schema) return "GNOME Shell's settings schema is not installed";
        g_settings_schema_unref(schema);

        // The test's own dconf (its database in the test's config folder, written by the bus's
        // dconf service; through gsettings, as a connection of this process to the bus would
        // end the process with the bus): the extension on; no welcome tour, which the shell
        // shows once to a user who saw none of version 40 or later; and no banners, which come
        // and go over the screen (a root user is told so, and a session without GDM that it
        // cannot lock the screen).
        const std::string extensions = "['" + std::string(kAppIndicatorUuid) + "']";
        const std::vector<std::vector<std::string>> keys = {
            {"org.gnome.shell", "enabled-extensions", extensions},
            {"org.gnome.shell", "disable-user-extensions", "false"},
            {"org.gnome.shell", "welcome-dialog-last-shown-version", "'999'"},
            {"org.gnome.desktop.notifications", "show-banners", "false"},
        };
        for (const auto& key : keys) {
            std::vector<std::string> argv{"gsettings", "set"};
            argv.insert(argv.end(), key.begin(), key.end());
            Child set(argv);
            const auto status = set.wait(std::chrono::seconds(20));
            if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
                return "gsettings could not set " + key[0] + " " + key[1];
        }

        // A system bus of its own: the shell asks logind (it finds systemd's folders on this
        // machine) and others there, and takes their absence in its stride.
        const fs::path systemSocket = home.home() / ".run/system-bus";
        systemBus = std::make_unique<Child>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork",
                                     "--address=unix:path=" + systemSocket.string()},
            home.home() / "system-bus.log");
        if (!waitUntil([&] { return fs::exists(systemSocket); }, std::chrono::seconds(10)))
            return "the shell's system bus did not start";

        panel.reset();
        const fs::path log = home.home() / "gnome-shell.log";
        panel = std::make_unique<Child>(
            std::vector<std::string>{"env",
                                     "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + systemSocket.string(),
                                     "gnome-shell", "--x11", "--replace"},
            log);
        runMainLoopUntil(
            [&] { return !panel->running() || bus.hasOwner("org.kde.StatusNotifierWatcher"); },
            std::chrono::seconds(40));
        if (!panel->running()) {
            std::string last = readFile(log);
            while (!last.empty() && last.back() == '\n') last.pop_back();
            last = last.substr(last.find_last_of('\n') + 1);
            return "gnome-shell did not start here (" + last + ")";
        }
        if (!bus.hasOwner("org.kde.StatusNotifierWatcher")) {
            ADD_FAILURE() << "GNOME Shell runs without the AppIndicator extension's watcher";
            return "no watcher";
        }
        // The shell opens on its overview; leave it for the desktop, once the startup
        // animation that shows it has begun (a hide before then is lost).
        const auto overview = [&]() -> std::optional<bool> {
            GVariant* v = bus.property("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell",
                                       "OverviewActive");
            if (!v) return std::nullopt;
            const bool shown = g_variant_get_boolean(v);
            g_variant_unref(v);
            return shown;
        };
        runMainLoopUntil([&] { return overview() == true; }, std::chrono::seconds(20));
        auto quietSince = std::chrono::steady_clock::now();
        const bool left = runMainLoopUntil(
            [&] {
                if (overview() != false) {
                    if (GVariant* r =
                            bus.call("org.gnome.Shell", "/org/gnome/Shell",
                                     "org.freedesktop.DBus.Properties", "Set",
                                     g_variant_new("(ssv)", "org.gnome.Shell", "OverviewActive",
                                                   g_variant_new_boolean(FALSE))))
                        g_variant_unref(r);
                    quietSince = std::chrono::steady_clock::now();
                    runMainLoopFor(std::chrono::milliseconds(300));
                    return false;
                }
                return std::chrono::steady_clock::now() - quietSince > std::chrono::seconds(1);
            },
            std::chrono::seconds(30));
        if (!left) {
            ADD_FAILURE() << "GNOME Shell did not leave its overview";
            return "the overview stays";
        }
        // Its top bar painted: dark across the strip but for its light labels and icons (the
        // compositor may show its stage a while after the shell has started).
        const bool painted = runMainLoopUntil(
            [] {
                const auto strip = ScreenStrip::shoot();
                const std::size_t pixels = strip.rgb.size() / 3;
                std::size_t dark = 0, light = 0;
                for (std::size_t i = 0; i < pixels; ++i) {
                    const int level = strip.luminance(i);
                    dark += level < 40;
                    light += level > 200;
                }
                return pixels > 0 && dark * 10 >= pixels * 9 && light >= 30;
            },
            std::chrono::seconds(20));
        if (!painted) {
            ADD_FAILURE() << "GNOME Shell's top bar never showed";
            return "no top bar";
        }
        return std::nullopt;
    }
    void stopPanel() {
        panel.reset();
        ASSERT_TRUE(runMainLoopUntil([&] { return !bus.hasOwner("org.kde.StatusNotifierWatcher"); },
                                     std::chrono::seconds(20)));
    }

    // The watcher's registered items.
    std::vector<std::string> registeredItems() {
        std::vector<std::string> out;
        GVariant* v =
            bus.property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                         "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
        if (!v) return out;
        gsize n = 0;
        const gchar** items = g_variant_get_strv(v, &n);
        for (gsize i = 0; i < n; ++i) out.emplace_back(items[i]);
        g_free(items);
        g_variant_unref(v);
        return out;
    }
    bool registered(const std::string& busName) {
        for (const auto& item : registeredItems())
            if (item.rfind(busName, 0) == 0) return true;
        return false;
    }

    static constexpr const char* kAppIndicatorUuid = "ubuntu-appindicators@ubuntu.com";

    BusClient bus;
    // GNOME Shell's system bus; it goes after the shell.
    std::unique_ptr<Child> systemBus;
    std::unique_ptr<Child> panel;
    std::string panelTheme;
};

}  // namespace nimbal::test
