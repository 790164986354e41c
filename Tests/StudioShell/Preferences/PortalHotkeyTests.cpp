// The global hotkey through the desktop portal's GlobalShortcuts, against a fake portal that
// owns the portal's name on the test's own session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "StudioShell/Harness/PreferencesHarness.h"
#include "StudioShell/Preferences/GlobalHotkey.h"
#include "StudioShell/Preferences/HotkeyStatus.h"
#include "StudioShell/Preferences/Preferences.h"
#include "StudioShell/platform/DefaultsStore.h"
#include "StudioShell/platform/MainQueue.h"
#include "StudioShell/platform/SystemLog.h"
#include "Support/TestSupport.h"

using namespace nimbal;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>)xml";

// The portal, on a thread and connection of its own, as a separate service would be.
class FakePortal {
public:
    struct Binding {
        std::string session;
        std::string id;
        std::string trigger;
    };
    // offersShortcuts false: the portal is there but has no GlobalShortcuts interface.
    // approve false: the user declines every binding.
    FakePortal(bool offersShortcuts, bool approve)
        : offers_(offersShortcuts), approve_(approve), thread_([this] { run(); }) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ready_; });
    }
    ~FakePortal() {
        g_main_context_invoke(
            context_,
            +[](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }

    // The user declines the next binding only.
    void declineNext() { declines_ = 1; }
    // Every request is answered this long after it was made, as when the user is asked.
    void answerAfter(std::chrono::milliseconds delay) { delay_ = delay; }

    std::vector<Binding> bindings() {
        std::lock_guard lock(mutex_);
        return bindings_;
    }
    std::vector<std::string> closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    // The portal reports that the user pressed the shortcut `id` of `session`.
    void activate(const std::string& session, const std::string& id) {
        emitActivated(connection_, session, id);
    }
    // The same signal from another peer on the bus.
    static void emitActivated(GDBusConnection* from, const std::string& session,
                              const std::string& id) {
        g_dbus_connection_emit_signal(
            from, nullptr, "/org/freedesktop/portal/desktop",
            "org.freedesktop.portal.GlobalShortcuts", "Activated",
            g_variant_new("(ost@a{sv})", session.c_str(), id.c_str(), guint64(1),
                          g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
            nullptr);
        g_dbus_connection_flush_sync(from, nullptr, nullptr);
    }

private:
    static std::string token(GVariant* options, const char* key) {
        const gchar* value = nullptr;
        g_variant_lookup(options, key, "&s", &value);
        return value ? value : "";
    }
    static std::string senderPart(const gchar* sender) {
        std::string out = sender + 1;
        for (char& c : out)
            if (c == '.') c = '_';
        return out;
    }
    // The answer to a request, after the delay the user takes (on the portal's own loop).
    void respond(const gchar* sender, const std::string& path, guint32 code, GVariant* results) {
        struct Answer {
            GDBusConnection* connection;
            std::string sender;
            std::string path;
            GVariant* parameters;
        };
        auto* answer = new Answer{connection_, sender, path,
                                  g_variant_ref_sink(g_variant_new("(u@a{sv})", code, results))};
        GSource* later = g_timeout_source_new(static_cast<guint>(delay_.load().count()));
        g_source_set_callback(
            later,
            +[](gpointer data) -> gboolean {
                auto* a = static_cast<Answer*>(data);
                g_dbus_connection_emit_signal(a->connection, a->sender.c_str(), a->path.c_str(),
                                              "org.freedesktop.portal.Request", "Response",
                                              a->parameters, nullptr);
                return G_SOURCE_REMOVE;
            },
            answer,
            +[](gpointer data) {
                auto* a = static_cast<Answer*>(data);
                g_variant_unref(a->parameters);
                delete a;
            });
        g_source_attach(later, context_);
        g_source_unref(later);
    }

    void call(const gchar* sender, const gchar* path, const gchar* interface, const gchar* method,
              GVariant* parameters, GDBusMethodInvocation* invocation) {
        const std::string base = "/org/freedesktop/portal/desktop/";
        if (g_strcmp0(interface, "org.freedesktop.portal.Session") == 0) {
            std::lock_guard lock(mutex_);
            closed_.push_back(path);
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        if (g_strcmp0(method, "CreateSession") == 0) {
            GVariant* options = g_variant_get_child_value(parameters, 0);
            const std::string request =
                base + "request/" + senderPart(sender) + "/" + token(options, "handle_token");
            const std::string session = base + "session/" + senderPart(sender) + "/" +
                                        token(options, "session_handle_token");
            g_variant_unref(options);
            GError* error = nullptr;
            sessions_.push_back(g_dbus_connection_register_object(connection_, session.c_str(),
                                                                  info_->interfaces[1], &vtable_,
                                                                  this, nullptr, &error));
            g_clear_error(&error);
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(o)", request.c_str()));
            GVariantBuilder results;
            g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&results, "{sv}", "session_handle",
                                  g_variant_new_string(session.c_str()));
            respond(sender, request, 0, g_variant_builder_end(&results));
            return;
        }
        // BindShortcuts
        const gchar* session = nullptr;
        GVariant* shortcuts = nullptr;
        GVariant* options = nullptr;
        g_variant_get(parameters, "(&o@a(sa{sv})&s@a{sv})", &session, &shortcuts, nullptr,
                      &options);
        const std::string request =
            base + "request/" + senderPart(sender) + "/" + token(options, "handle_token");
        GVariantBuilder bound;
        g_variant_builder_init(&bound, G_VARIANT_TYPE("a(sa{sv})"));
        GVariantIter iter;
        g_variant_iter_init(&iter, shortcuts);
        const gchar* id = nullptr;
        GVariant* properties = nullptr;
        while (g_variant_iter_loop(&iter, "(&s@a{sv})", &id, &properties)) {
            {
                std::lock_guard lock(mutex_);
                bindings_.push_back({session, id, token(properties, "preferred_trigger")});
            }
            g_variant_builder_add(&bound, "(s@a{sv})", id,
                                  g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
        }
        g_variant_unref(shortcuts);
        g_variant_unref(options);
        const bool approve = approve_ && declines_.exchange(0) == 0;
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        if (approve)
            g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&bound));
        else
            g_variant_builder_clear(&bound);
        respond(sender, request, approve ? 0 : 1, g_variant_builder_end(&results));
    }

    void run() {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        connection_ = g_dbus_connection_new_for_address_sync(
            getenv("DBUS_SESSION_BUS_ADDRESS"),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        info_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        vtable_.method_call = +[](GDBusConnection*, const gchar* sender, const gchar* path,
                                  const gchar* interface, const gchar* method, GVariant* parameters,
                                  GDBusMethodInvocation* invocation, gpointer self) {
            static_cast<FakePortal*>(self)->call(sender, path, interface, method, parameters,
                                                 invocation);
        };
        vtable_.get_property =
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                gpointer) -> GVariant* { return g_variant_new_uint32(1); };
        guint object = 0;
        if (offers_)
            object = g_dbus_connection_register_object(
                connection_, "/org/freedesktop/portal/desktop", info_->interfaces[0], &vtable_,
                this, nullptr, nullptr);
        GVariant* owned = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (owned) g_variant_unref(owned);
        {
            std::lock_guard lock(mutex_);
            ready_ = true;
        }
        changed_.notify_all();
        g_main_loop_run(loop_);
        for (guint s : sessions_) g_dbus_connection_unregister_object(connection_, s);
        if (object) g_dbus_connection_unregister_object(connection_, object);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        g_dbus_node_info_unref(info_);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    bool offers_;
    bool approve_;
    std::atomic<int> declines_ = 0;
    std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false;
    std::vector<Binding> bindings_;
    std::vector<std::string> closed_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    GDBusInterfaceVTable vtable_{};
    std::vector<guint> sessions_;
    std::thread thread_;
};

Hotkey hotkey(const std::string& code, bool command, bool option, bool control) {
    return Hotkey::make(code, command, option, control, false).value();
}

// Registers and waits for the answer.
std::int32_t registered(GlobalHotkey& key, const std::optional<Hotkey>& hotkey) {
    auto status = std::make_shared<std::optional<std::int32_t>>();
    key.registerHotkey(hotkey, [status](std::int32_t s) { *status = s; });
    if (!test::runMainLoopUntil([&] { return status->has_value(); }, 40s)) return 1;
    return **status;
}

// The largest gap between ticks of a main-loop timer, while it runs.
class MainLoopGaps {
public:
    MainLoopGaps() {
        source_ = g_timeout_add(
            10,
            +[](gpointer data) -> gboolean {
                static_cast<MainLoopGaps*>(data)->tick();
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    ~MainLoopGaps() { g_source_remove(source_); }
    std::chrono::milliseconds largest() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(largest_);
    }

private:
    void tick() {
        const auto now = std::chrono::steady_clock::now();
        if (last_) largest_ = std::max(largest_, now - *last_);
        last_ = now;
    }
    guint source_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_;
    std::chrono::steady_clock::duration largest_{};
};

}  // namespace

TEST(PortalHotkey, BindsThroughTheSessionsAndAnActivationIsAPress) {
    test::GuiSession gui;
    FakePortal portal(true, true);
    GlobalHotkey key(GlobalHotkey::Path::portal);
    int presses = 0;
    key.onPress = [&] { ++presses; };

    ASSERT_EQ(registered(key, hotkey("KeyK", true, true, false)), HotkeyStatus::ok);
    auto bindings = portal.bindings();
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0].id, "show-window");
    EXPECT_EQ(bindings[0].trigger, "ALT+LOGO+k");
    const std::string first = bindings[0].session;

    // An impostor on the bus is not the portal.
    GDBusConnection* other = g_dbus_connection_new_for_address_sync(
        gui.busAddress().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_TRUE(other);
    FakePortal::emitActivated(other, first, "show-window");
    portal.activate(first, "another-id");
    portal.activate(first, "show-window");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return presses > 0; }, 10s));
    // Whatever came before the portal's own signal has been handled by now.
    EXPECT_EQ(presses, 1);

    // A new shortcut closes the first session; the old session's activations no longer count.
    ASSERT_EQ(registered(key, hotkey("KeyJ", false, true, true)), HotkeyStatus::ok);
    bindings = portal.bindings();
    ASSERT_EQ(bindings.size(), 2u);
    EXPECT_EQ(bindings[1].trigger, "CTRL+ALT+j");
    EXPECT_NE(bindings[1].session, first);
    EXPECT_EQ(portal.closed(), std::vector<std::string>{first});
    portal.activate(first, "show-window");
    portal.activate(bindings[1].session, "show-window");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return presses > 1; }, 10s));
    test::runMainLoopFor(100ms);
    EXPECT_EQ(presses, 2);

    EXPECT_EQ(registered(key, std::nullopt), HotkeyStatus::ok);
    EXPECT_TRUE(test::runMainLoopUntil([&] { return portal.closed().size() == 2u; }, 10s));
    g_object_unref(other);
}

TEST(PortalHotkey, ADeclinedBindingFailsAndThePreviousShortcutIsBoundAgain) {
    test::GuiSession gui;
    test::TempHome home;
    FakePortal portal(true, true);
    Preferences prefs(std::make_shared<DefaultsStore>("app.nimbal.Tests"),
                      GlobalHotkey::Path::portal);
    int presses = 0;
    prefs.hotkey().onPress = [&] { ++presses; };
    ASSERT_EQ(
        test::setAndWait(prefs, "hotkey", json{{"code", "KeyK"}, {"meta", true}, {"alt", true}}),
        std::nullopt);

    portal.declineNext();
    EXPECT_EQ(
        test::setAndWait(prefs, "hotkey", json{{"code", "KeyJ"}, {"ctrl", true}, {"alt", true}}),
        "The desktop refused ⌃⌥J (-3).");
    EXPECT_EQ(prefs.snapshot()["hotkey"], json("⌥⌘K"));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return portal.bindings().size() == 3u; }, 10s));
    const auto bindings = portal.bindings();
    EXPECT_EQ(bindings[1].trigger, "CTRL+ALT+j");
    EXPECT_EQ(bindings[2].trigger, "ALT+LOGO+k") << "the previous one is bound again";
    // Both sessions before the last were closed: the refused one and the replaced one.
    EXPECT_EQ(portal.closed(),
              (std::vector<std::string>{bindings[0].session, bindings[1].session}));
    portal.activate(bindings[2].session, "show-window");
    EXPECT_TRUE(test::runMainLoopUntil([&] { return presses == 1; }, 10s));
}

TEST(PortalHotkey, WithoutShortcutsInThePortalTheStoreSaysSo) {
    test::GuiSession gui;
    test::TempHome home;
    // First no portal at all, then one that has no GlobalShortcuts.
    for (bool portalRuns : {false, true}) {
        std::unique_ptr<FakePortal> portal;
        if (portalRuns) portal = std::make_unique<FakePortal>(false, true);
        Preferences prefs(std::make_shared<DefaultsStore>("app.nimbal.Tests"),
                          GlobalHotkey::Path::portal);
        EXPECT_EQ(test::setAndWait(prefs, "hotkey",
                                   json{{"code", "KeyK"}, {"meta", true}, {"alt", true}}),
                  "This desktop does not let apps set a global shortcut, so ⌥⌘K cannot be used.")
            << portalRuns;
        EXPECT_EQ(test::setAndWait(prefs, "hotkey", nullptr), std::nullopt);
        if (portal) {
            EXPECT_TRUE(portal->bindings().empty());
        }
    }
}

// While the portal waits for the user, the window and the page go on: registering returns at
// once and the answer comes later, however long the user takes.
TEST(PortalHotkey, ARegistrationThePortalAnswersLateLeavesTheMainLoopRunning) {
    test::GuiSession gui;
    FakePortal portal(true, true);
    portal.answerAfter(1500ms);  // for each of the two requests
    GlobalHotkey key(GlobalHotkey::Path::portal);
    int presses = 0;
    key.onPress = [&] { ++presses; };
    MainLoopGaps gaps;
    test::runMainLoopFor(50ms);  // the timer is ticking
    std::vector<std::int32_t> answers;
    bool returned = false;
    const auto start = std::chrono::steady_clock::now();
    MainQueue::post([&] {
        key.registerHotkey(hotkey("KeyK", true, true, false),
                           [&](std::int32_t status) { answers.push_back(status); });
        returned = true;
    });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return returned; }, 10s));
    EXPECT_TRUE(answers.empty()) << "the portal has not answered yet";
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !answers.empty(); }, 20s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3s) << "the answer really was awaited";
    test::runMainLoopFor(50ms);
    EXPECT_EQ(answers, std::vector<std::int32_t>{HotkeyStatus::ok});
    EXPECT_LT(gaps.largest(), 100ms);

    const auto bindings = portal.bindings();
    ASSERT_EQ(bindings.size(), 1u);
    portal.activate(bindings[0].session, "show-window");
    EXPECT_TRUE(test::runMainLoopUntil([&] { return presses == 1; }, 10s));
}

// A registration made before the portal answered the one before takes its place: the earlier
// one answers at once that it was superseded, and what the portal says to it later binds
// nothing and leaves no session open.
TEST(PortalHotkey, ALaterRegistrationSupersedesOneStillPending) {
    test::GuiSession gui;
    FakePortal portal(true, true);
    portal.answerAfter(1000ms);
    GlobalHotkey key(GlobalHotkey::Path::portal);
    int presses = 0;
    key.onPress = [&] { ++presses; };
    std::vector<std::int32_t> first;
    std::vector<std::int32_t> second;
    key.registerHotkey(hotkey("KeyK", true, true, false),
                       [&](std::int32_t status) { first.push_back(status); });
    // Long enough for the first request to reach the portal, well before it answers.
    test::runMainLoopFor(200ms);
    EXPECT_TRUE(first.empty());
    key.registerHotkey(hotkey("KeyJ", false, true, true),
                       [&](std::int32_t status) { second.push_back(status); });
    EXPECT_EQ(first, std::vector<std::int32_t>{HotkeyStatus::superseded});
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !second.empty(); }, 20s));
    EXPECT_EQ(second, std::vector<std::int32_t>{HotkeyStatus::ok});
    // Past every late answer to the first.
    test::runMainLoopFor(1200ms);
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(second.size(), 1u);
    const auto bindings = portal.bindings();
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0].trigger, "CTRL+ALT+j");
    // The first one's session was closed, the bound one's was not.
    const auto closed = portal.closed();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_NE(closed[0], bindings[0].session);
    portal.activate(closed[0], "show-window");
    portal.activate(bindings[0].session, "show-window");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return presses > 0; }, 10s));
    test::runMainLoopFor(100ms);
    EXPECT_EQ(presses, 1);

    // Clearing while a binding waits supersedes it too.
    key.registerHotkey(hotkey("KeyK", true, true, false),
                       [&](std::int32_t status) { first.push_back(status); });
    test::runMainLoopFor(200ms);
    EXPECT_EQ(registered(key, std::nullopt), HotkeyStatus::ok);
    EXPECT_EQ(first.back(), HotkeyStatus::superseded);
    test::runMainLoopFor(1200ms);
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(portal.bindings().size(), 1u);
}

TEST(PortalHotkey, APortalThatWasNotThereIsLookedForAgainAtTheNextRegistration) {
    test::GuiSession gui;
    GlobalHotkey key(GlobalHotkey::Path::portal);
    EXPECT_EQ(registered(key, hotkey("KeyK", true, true, false)), HotkeyStatus::unavailable);
    FakePortal portal(true, true);
    EXPECT_EQ(registered(key, hotkey("KeyK", true, true, false)), HotkeyStatus::ok);
    EXPECT_EQ(portal.bindings().size(), 1u);
}

// Through the store: the page's change answers when the portal does, the stored shortcut
// changes only then, and a failure at launch is logged when the answer comes.
TEST(PortalHotkey, TheStoreAnswersAndLogsWhenThePortalAnswers) {
    test::GuiSession gui;
    test::TempHome home;
    FakePortal portal(true, true);
    portal.answerAfter(500ms);
    auto defaults = std::make_shared<DefaultsStore>("app.nimbal.Tests");
    std::vector<std::string> log;
    SystemLog::setSink([&](const std::string& line) { log.push_back(line); });
    {
        Preferences prefs(defaults, GlobalHotkey::Path::portal);
        std::vector<std::optional<std::string>> answers;
        const auto answer = [&](std::optional<std::string> a) { answers.push_back(a); };
        prefs.set("hotkey", json{{"code", "KeyK"}, {"meta", true}, {"alt", true}}, answer);
        EXPECT_TRUE(answers.empty());
        EXPECT_FALSE(defaults->object("GlobalHotkey"));
        ASSERT_TRUE(test::runMainLoopUntil([&] { return answers.size() == 1; }, 20s));
        EXPECT_EQ(answers[0], std::nullopt);
        EXPECT_EQ(prefs.snapshot()["hotkey"], json("⌥⌘K"));
        const auto stored = defaults->object("GlobalHotkey");
        ASSERT_TRUE(stored);

        // A change the page makes while one waits takes its place; the late answer keeps it.
        prefs.set("hotkey", json{{"code", "KeyJ"}, {"ctrl", true}, {"alt", true}}, answer);
        test::runMainLoopFor(100ms);
        prefs.set("keepRunningInMenuBar", json(false), answer);
        EXPECT_EQ(answers.size(), 2u) << "other settings answer at once";
        prefs.set("hotkey", nullptr, answer);
        EXPECT_EQ(answers.size(), 4u);
        EXPECT_EQ(answers[2], std::nullopt) << "the superseded change";
        test::runMainLoopFor(1500ms);
        EXPECT_EQ(answers.size(), 4u);
        EXPECT_EQ(prefs.snapshot()["hotkey"], json(nullptr));
        EXPECT_FALSE(defaults->object("GlobalHotkey"));
        ASSERT_EQ(test::setAndWait(prefs, "hotkey",
                                   json{{"code", "KeyK"}, {"meta", true}, {"alt", true}}),
                  std::nullopt);
    }
    // The next launch, where the user declines.
    portal.declineNext();
    Preferences again(defaults, GlobalHotkey::Path::portal);
    again.start();
    EXPECT_TRUE(log.empty()) << "nothing is known yet";
    EXPECT_TRUE(test::runMainLoopUntil([&] { return !log.empty(); }, 20s));
    EXPECT_EQ(log, std::vector<std::string>{"global shortcut ⌥⌘K not registered (-3)"});
    EXPECT_EQ(again.snapshot()["hotkey"], json(nullptr));
    EXPECT_TRUE(defaults->object("GlobalHotkey"));
    SystemLog::setSink(nullptr);
}
