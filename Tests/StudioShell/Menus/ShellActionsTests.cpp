/*
 * Runs ShellActions by action name and checks what reaches the clipboard, the file manager, the
 * test backend, the opened addresses and the owner's callbacks. ShellActions puts its actions into
 * the fixture's map, from which the tests read whether they are enabled. A test sets up some
 * state, such as the live server status, a backend or a staged update, then reads the flag or runs
 * the action and looks at the recorded effect. Some changes reach the flags by themselves; for
 * others the tests call sync() before reading them.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ShellPolicy/MenuTable.h"
#include "ShellPolicy/StatusSummary.h"
#include "StudioShell/Bundle/Bundle.h"
#include "StudioShell/Bundle/Product.h"
#include "StudioShell/Harness/MenuHarness.h"
#include "StudioShell/Menus/ShellActions.h"
#include "StudioShell/Updates/Updates.h"

namespace nimbal {
namespace {

using namespace std::chrono_literals;
using test::runMainLoopUntil;

// A file manager on the test's private session bus that records what it is asked to show.
class FakeFileManager {
public:
    FakeFileManager() {
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // GDBus checks incoming calls against this description, so it has to declare the method
        // with the argument types that callers send.
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'>"
            "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
            "<arg type='s' name='startupId' direction='in'/></method>"
            "</interface></node>",
            nullptr);
        // The plus sign turns the lambda into a plain function pointer, which can't capture
        // anything. The object arrives as the last argument instead, the `this` given at
        // registration.
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
                auto* fm = static_cast<FakeFileManager*>(self);
                const gchar** uris = nullptr;
                const gchar* startup = nullptr;
                // This format allocates the array alone and leaves the strings inside `params`.
                // Freeing the array is therefore enough, and the strings are copied into `call`
                // before it.
                g_variant_get(params, "(^a&s&s)", &uris, &startup);
                std::vector<std::string> call{method};
                for (auto** u = uris; u && *u; ++u) call.push_back(*u);
                g_free(uris);
                fm->calls.push_back(call);
                // A method without results still owes its caller a reply, or the caller waits
                // until it times out. A null value stands for the empty result.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        // The object is registered before the name is requested, so whoever finds the name on the
        // bus also finds the object behind it.
        object_ =
            g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1",
                                              node->interfaces[0], &vtable, this, nullptr, nullptr);
        // The registration keeps its own reference to the interface, so the parsed description can
        // go.
        g_dbus_node_info_unref(node);
        // 4 is the D-Bus flag for not queueing. If another process holds the name, the reply is
        // something other than 1 and `owned` stays false.
        GVariant* r = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        guint32 reply = 0;
        // A failed call gives no result, which leaves `reply` at 0 and `owned` false, so the test
        // can stop at its first assertion.
        if (r) {
            g_variant_get(r, "(u)", &reply);
            g_variant_unref(r);
        }
        owned = reply == 1;  // primary owner
    }
    // The handler is registered with `this`, and the session connection is shared and may live on,
    // so the object has to be unregistered before it goes away.
    ~FakeFileManager() {
        g_dbus_connection_unregister_object(bus_, object_);
        g_object_unref(bus_);
    }
    // The bus holds this object's address, and a copy would unregister the same id a second time.
    FakeFileManager(const FakeFileManager&) = delete;
    FakeFileManager& operator=(const FakeFileManager&) = delete;

    bool owned = false;
    // One entry for a call: the method's name, followed by the URIs it was given.
    std::vector<std::vector<std::string>> calls;

private:
    GDBusConnection* bus_ = nullptr;
    guint object_ = 0;
};

// Escapes what a URI can't hold, so a folder "backend data" ends in "backend%20data". A relative
// path has no file URI and gives an empty string.
std::string fileURI(const std::filesystem::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
}

// Runs the main loop until the clipboard's owner answers. No text gives std::nullopt, which a test
// can tell from an empty text.
std::optional<std::string> clipboardText() {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (!text) return std::nullopt;
    std::string out = text;
    g_free(text);
    return out;
}

// Holds the action map, the updates object and a recorder for opened addresses. The repository is
// a constructor argument because it has to reach the harness before ShellActions is made.
class ShellActionsTest : public test::MenuHarness {
protected:
    explicit ShellActionsTest(std::string repo = "https://example.test/lab/testbed")
        : MenuHarness(std::move(repo)) {
        actions = ShellActions::make(live, updates, G_ACTION_MAP(map.get()));
        // Records addresses in place of opening them.
        actions->openAddress = [this](const std::string& a) { opened.push_back(a); };
    }

    // As the menu and the status item run them: by name, as enabled now.
    void run(const char* name) { actions->activate(name); }
    bool enabled(const char* name) {
        // Reads the flag as it stands and asks for no refresh, so a change seen here without
        // sync() was announced to the actions.
        return g_action_group_get_action_enabled(G_ACTION_GROUP(map.get()), name);
    }
    void TearDown() override {
        // The hook and the bundle override are static and would outlast the fixture. The hook also
        // refers to a local of showAbout() that is gone by now, so it must not stay set.
        ShellActions::setAboutTestHook(nullptr);
        Bundle::overrideMain(std::nullopt);
        MenuHarness::TearDown();
    }

    // A bundle whose Info.json has these versions.
    void useBundle(const std::string& build, const std::string& shortVersion) {
        test::writeFile(bundle.path() / "Info.json",
                        nlohmann::json{{"CFBundleIdentifier", "app.nimbal.Tests"},
                                       {"CFBundleVersion", build},
                                       {"CFBundleShortVersionString", shortVersion}}
                            .dump());
        // The override replaces the whole bundle, and the About panel takes its icon from there,
        // so the temporary bundle needs a copy. The override is set last, when its files are in
        // place.
        std::filesystem::create_directories(bundle.path() / "Resources");
        std::filesystem::copy_file(std::string(NIMBAL_BUNDLE_DIR) + "/Resources/nimbal.png",
                                   bundle.path() / "Resources/nimbal.png",
                                   std::filesystem::copy_options::overwrite_existing);
        Bundle::overrideMain(bundle.path());
    }

    struct AboutFields {
        std::string name, version, copyright;
        // Belongs to GTK, not to this struct. It stays null when the hook was not called.
        GtkAboutDialog* dialog = nullptr;
    };
    // The hook has to be called before run() returns, since it fills the local `seen`. It is also
    // called when the panel is already open, which lets a test compare the two dialogs.
    AboutFields showAbout() {
        AboutFields seen;
        ShellActions::setAboutTestHook([&](GtkAboutDialog* d) {
            seen = {gtk_about_dialog_get_program_name(d), gtk_about_dialog_get_version(d),
                    gtk_about_dialog_get_copyright(d), d};
        });
        run("about");
        return seen;
    }

    test::TempDir bundle;
    GObjectPtr<GSimpleActionGroup> map =
        GObjectPtr<GSimpleActionGroup>::adopt(g_simple_action_group_new());
    // Shared with the actions, so a test can stage an update here and watch "install-update"
    // follow.
    std::shared_ptr<Updates> updates = std::make_shared<Updates>();
    std::shared_ptr<ShellActions> actions;
    std::vector<std::string> opened;
};

TEST_F(ShellActionsTest, CopyActionsPutTheExactTextsOnTheClipboardOrLeaveItAlone) {
    // A known text to start from: had a disabled action written or cleared anything, "before"
    // would not be read back below.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "before", -1);
    // No status yet: nothing to copy, so the actions are disabled and do nothing.
    EXPECT_FALSE(enabled("copy-server-address"));
    EXPECT_FALSE(enabled("copy-example-request"));
    run("copy-server-address");
    run("copy-example-request");
    EXPECT_EQ(clipboardText(), "before");

    ServerText::Status on{true};
    // Port and key are unusual enough to be recognised: 8123 must turn up in both copied texts and
    // "k-1" in the request's authorization header.
    on.port = 8123;
    on.localKey = "k-1";
    live->serverChanged(on);
    // Told by the live state, not only when run.
    EXPECT_TRUE(enabled("copy-server-address"));
    EXPECT_TRUE(enabled("copy-example-request"));
    run("copy-server-address");
    EXPECT_EQ(clipboardText(), "http://127.0.0.1:8123/v1");
    run("copy-example-request");
    EXPECT_EQ(clipboardText(),
              "curl http://127.0.0.1:8123/v1/chat/completions \\\n"
              "  -H 'Content-Type: application/json' \\\n"
              "  -H 'Authorization: Bearer k-1' \\\n"
              "  -d '{\"model\": \"local\", \"messages\": [{\"role\": \"user\", \"content\": "
              "\"Hello\"}]}'");
}

TEST_F(ShellActionsTest, AboutShowsNameVersionAndTheBuildYear) {
    useBundle("2026.3", "1.4");
    auto about = showAbout();
    ASSERT_NE(about.dialog, nullptr);
    EXPECT_EQ(about.name, "Testbed");
    EXPECT_EQ(about.version, "1.4 (2026.3)");
    EXPECT_EQ(about.copyright, "© 2026 Test Lab");
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(about.dialog)));
    EXPECT_STREQ(gtk_about_dialog_get_website(about.dialog), "https://example.test/lab/testbed");
    EXPECT_TRUE(gtk_about_dialog_get_comments(about.dialog));
    // The product's icon, from the bundle when no icon theme has it, at the size a dialog's
    // icon has rather than as a poster.
    int dialogIcon = 0, unused = 0;
    gtk_icon_size_lookup(GTK_ICON_SIZE_DIALOG, &dialogIcon, &unused);
    GdkPixbuf* logo = gtk_about_dialog_get_logo(about.dialog);
    // The width is read from the logo next, so the test has to stop here if there is none.
    ASSERT_TRUE(logo) << "the About panel carries the product's icon";
    EXPECT_EQ(gdk_pixbuf_get_width(logo), dialogIcon);
    // About as large as a plain About dialog with the same texts and a themed icon.
    GtkWidget* plain = gtk_about_dialog_new();
    auto* p = GTK_ABOUT_DIALOG(plain);
    gtk_about_dialog_set_program_name(p, about.name.c_str());
    gtk_about_dialog_set_version(p, about.version.c_str());
    gtk_about_dialog_set_copyright(p, about.copyright.c_str());
    gtk_about_dialog_set_comments(p, gtk_about_dialog_get_comments(about.dialog));
    gtk_about_dialog_set_website(p, gtk_about_dialog_get_website(about.dialog));
    gtk_about_dialog_set_logo_icon_name(p, "dialog-information");
    // The height is asked for at the natural width, because wrapped text makes a dialog's height
    // depend on how wide it is.
    auto natural = [](GtkWidget* w) {
        int width = 0, height = 0;
        gtk_widget_get_preferred_width(w, nullptr, &width);
        gtk_widget_get_preferred_height_for_width(w, width, nullptr, &height);
        return std::pair{width, height};
    };
    const auto [ourWidth, ourHeight] = natural(GTK_WIDGET(about.dialog));
    const auto [plainWidth, plainHeight] = natural(plain);
    // One and a half times the plain size is the limit, written without fractions: a plain width
    // of 300 allows up to 450, since 450 * 2 equals 300 * 3.
    EXPECT_LE(ourWidth * 2, plainWidth * 3) << ourWidth << " against " << plainWidth;
    EXPECT_LE(ourHeight * 2, plainHeight * 3) << ourHeight << " against " << plainHeight;
    gtk_widget_destroy(plain);
    // Asked again while open, the same panel comes forward.
    EXPECT_EQ(showAbout().dialog, about.dialog);
    // With the old panel gone, the next showAbout() has to build a new one and look for the icon
    // again.
    gtk_widget_destroy(GTK_WIDGET(about.dialog));

    // Where the icon theme has the application's icon, the panel names it, as any
    // application's does.
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    gchar** saved = nullptr;
    gint count = 0;
    // The default icon theme is shared by the whole process, so its search path is kept here and
    // put back at the end.
    gtk_icon_theme_get_search_path(theme, &saved, &count);
    test::TempDir icons;
    std::filesystem::copy_file(std::string(NIMBAL_BUNDLE_DIR) + "/Resources/nimbal.png",
                               icons.path() / "nimbal.png");
    gtk_icon_theme_append_search_path(theme, icons.path().c_str());
    auto themed = showAbout();
    ASSERT_NE(themed.dialog, nullptr);
    EXPECT_STREQ(gtk_about_dialog_get_logo_icon_name(themed.dialog), "nimbal");
    gtk_widget_destroy(GTK_WIDGET(themed.dialog));
    gtk_icon_theme_set_search_path(theme, const_cast<const gchar**>(saved), count);
    g_strfreev(saved);
}

TEST_F(ShellActionsTest, AboutTakesTheCurrentYearForAVersionWithoutOne) {
    useBundle("1.2", "1.2");
    GDateTime* now = g_date_time_new_now_local();
    const std::string year = std::to_string(g_date_time_get_year(now));
    g_date_time_unref(now);
    auto about = showAbout();
    EXPECT_EQ(about.version, "1.2");
    EXPECT_EQ(about.copyright, "© " + year + " Test Lab");
    // Closed, it is gone; the next About is a new panel.
    gpointer closed = about.dialog;
    // GLib sets `closed` to null when the dialog goes away, so the wait can see that without
    // touching a freed object.
    g_object_add_weak_pointer(G_OBJECT(about.dialog), &closed);
    // The same response that GTK sends when the user closes the dialog's window.
    gtk_dialog_response(GTK_DIALOG(about.dialog), GTK_RESPONSE_DELETE_EVENT);
    ASSERT_TRUE(runMainLoopUntil([&] { return closed == nullptr; })) << "the panel is destroyed";
    auto again = showAbout();
    ASSERT_NE(again.dialog, nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(again.dialog)));
    EXPECT_EQ(again.copyright, "© " + year + " Test Lab");
}

TEST_F(ShellActionsTest, RevealDataAsksTheFileManagerForTheBackendsFolderElseTheUsersOne) {
    FakeFileManager fm;
    // Without the bus name the requests would not come to this object, and the waits below would
    // only run into their time limit.
    ASSERT_TRUE(fm.owned);
    // No backend: the product's folder in the user's data folder, though it does not exist.
    const auto fallback = home.data() / "testbed-data";
    ASSERT_FALSE(std::filesystem::exists(fallback));
    run("show-data-folder");
    ASSERT_TRUE(runMainLoopUntil([&] { return fm.calls.size() == 1; }));
    EXPECT_EQ(fm.calls[0], (std::vector<std::string>{"ShowItems", fileURI(fallback)}));
    // Showing the folder must not create it.
    EXPECT_FALSE(std::filesystem::exists(fallback));

    // The space in the name makes the escaping count, since the request must carry a valid URI.
    // This folder comes from the backend and takes precedence over the fallback.
    const auto reported = home.home() / "backend data";
    startBackend(reported.string());
    run("show-data-folder");
    ASSERT_TRUE(runMainLoopUntil([&] { return fm.calls.size() == 2; }));
    EXPECT_EQ(fm.calls[1], (std::vector<std::string>{"ShowItems", fileURI(reported)}));
}

// The request is worked out from the live server state: with nothing known it asks for true, and
// after the host has reported the server on it asks for false.
TEST_F(ShellActionsTest, ToggleServerAsksForTheOppositeOfWhatIsKnown) {
    run("toggle-server");  // no backend: nothing, and no crash
    startBackend();
    run("toggle-server");  // unknown counts as off
    ASSERT_TRUE(runMainLoopUntil([&] { return count("POST /api/openai") == 1; }));
    EXPECT_EQ(lastBody("POST /api/openai"), (nlohmann::json{{"enabled", true}}));
    // The host answered that it is on now.
    ASSERT_TRUE(runMainLoopUntil([&] { return ServerText::isOn(live->server()); }));
    // The wait before this matters. The second toggle reads the live state, and run too early it
    // would ask for true again.
    run("toggle-server");
    ASSERT_TRUE(runMainLoopUntil([&] { return count("POST /api/openai") == 2; }));
    EXPECT_EQ(lastBody("POST /api/openai"), (nlohmann::json{{"enabled", false}}));
}

// Goes through three stages: no backend, one that is made but not started, and one that has
// answered. The mere existence of a backend must not enable these two actions.
TEST_F(ShellActionsTest, ServerAndReloadWaitForTheHandshake) {
    for (const char* name : {"toggle-server", "reload"}) EXPECT_FALSE(enabled(name)) << name;
    makeBackend();
    // Brings the flags up to date, so the checks below judge the backend's present stage and not
    // an older one.
    actions->sync();
    for (const char* name : {"toggle-server", "reload"})
        EXPECT_FALSE(enabled(name)) << name << " before the handshake";
    ASSERT_TRUE(test::startAndWait(*backend).hasValue());
    actions->sync();
    for (const char* name : {"toggle-server", "reload"})
        EXPECT_TRUE(enabled(name)) << name << " after the handshake";
    // "check-for-updates" counts as enabled although this test sets neither of its callbacks.
    // Running it like that does nothing, as the next test shows.
    for (const char* name : {"about", "show-window", "open-help", "show-data-folder",
                             "report-issue", "quit", "check-for-updates"})
        EXPECT_TRUE(enabled(name)) << name;
}

// The callbacks are set after the actions were made, so they have to be looked up when an action
// runs. Actions whose condition is not met must not reach them.
TEST_F(ShellActionsTest, WindowPageUpdaterAndQuitActionsGoToTheirCallbacks) {
    std::vector<std::string> calls;
    run("check-for-updates");  // not wired: nothing
    bool checkPossible = false;
    actions->checkForUpdates = [&] { calls.push_back("updates"); };
    actions->canCheckForUpdates = [&] { return checkPossible; };
    actions->showMainWindow = [&] { calls.push_back("window"); };
    actions->quit = [&] { calls.push_back("quit"); };
    actions->reload = [&](std::int64_t port) { calls.push_back("reload " + std::to_string(port)); };

    run("reload");  // no backend
    makeBackend();
    run("reload");             // no port yet
    run("check-for-updates");  // a check may not start now
    EXPECT_FALSE(enabled("check-for-updates"));
    EXPECT_TRUE(calls.empty()) << calls.front();
    ASSERT_TRUE(test::startAndWait(*backend).hasValue());
    // Changed without a sync() although the flag was last seen off, so run() itself has to bring
    // the state up to date before it decides.
    checkPossible = true;
    run("reload");
    run("check-for-updates");
    run("show-window");
    run("quit");
    // The entry for the reload carries the port the backend really got, which shows that the
    // callback receives that and not a fixed number.
    EXPECT_EQ(calls, (std::vector<std::string>{"reload " + std::to_string(*backend->port()),
                                               "updates", "window", "quit"}));
}

// One action with two outcomes. With nothing staged it starts a check and depends on whether a
// check is possible; with an update staged it installs that and no longer needs a check.
TEST_F(ShellActionsTest, InstallUpdateRestartsIntoAStagedUpdateElseChecks) {
    std::vector<std::string> calls;
    bool checkPossible = true;
    actions->checkForUpdates = [&] { calls.push_back("check"); };
    actions->canCheckForUpdates = [&] { return checkPossible; };
    run("install-update");
    EXPECT_EQ(calls, std::vector<std::string>{"check"});

    checkPossible = false;
    actions->sync();
    EXPECT_FALSE(enabled("install-update")) << "nothing staged and no check possible";
    // Staging announces the offer, which enables it at once.
    updates->willInstallOnQuit(Updater::AppcastItem{"2.0", "2.0", "", 0, ""},
                               [&] { calls.push_back("install"); });
    EXPECT_TRUE(enabled("install-update"));
    // `checkPossible` is still false here, so the action can only be enabled through the staged
    // update, and "check" is not recorded a second time.
    run("install-update");
    EXPECT_EQ(calls, (std::vector<std::string>{"check", "install"}));
}

TEST_F(ShellActionsTest, EveryApplicationCommandOfTheMenuIsAnActionHere) {
    // The menu names its commands with the group in front and the map without it, so the lookup
    // skips the four characters of "app.": "app.about" is looked up as "about".
    std::vector<std::string> missing;
    for (const auto& spec : MenuTable::menus(Product::name()))
        for (const auto& i : spec.items())
            if (const auto* named = i.action().asAction();
                named && named->name.rfind("app.", 0) == 0)
                if (!g_action_group_has_action(G_ACTION_GROUP(map.get()), named->name.c_str() + 4))
                    missing.push_back(named->name);
    EXPECT_TRUE(missing.empty()) << missing.front();
    // Once their owner is gone they do nothing, and touch nothing of it.
    int shown = 0;
    actions->showMainWindow = [&] { ++shown; };
    // Activated on the map directly, since this is the way that remains once `actions` is gone.
    g_action_group_activate_action(G_ACTION_GROUP(map.get()), "show-window", nullptr);
    EXPECT_EQ(shown, 1);
    // The map holds its own references, so "show-window" can still be activated after this.
    // `shown` staying at 1 proves that the callback is no longer reached.
    actions.reset();
    g_action_group_activate_action(G_ACTION_GROUP(map.get()), "show-window", nullptr);
    EXPECT_EQ(shown, 1);
}

// Both pages are fixed paths below the product's repository address, which the harness was given.
TEST_F(ShellActionsTest, HelpAndIssuesOpenTheRepositoryPages) {
    run("open-help");
    run("report-issue");
    EXPECT_EQ(opened,
              (std::vector<std::string>{"https://example.test/lab/testbed/tree/main/docs/user",
                                        "https://example.test/lab/testbed/issues"}));
}

// The same fixture with a repository address that can't be parsed: its host opens a bracket and
// does not close it.
class ShellActionsBadRepoTest : public ShellActionsTest {
protected:
    // Starts with "https://", so the product keeps it, but is no address.
    ShellActionsBadRepoTest() : ShellActionsTest("https://[lab.test/x") {}
};

// The product's address is checked first. Had it been dropped earlier, nothing would be opened
// either, and the test would pass for the wrong reason.
TEST_F(ShellActionsBadRepoTest, AnAddressThatIsNotValidOpensNothing) {
    // The product is read once per process; each test runs in a process of its own.
    ASSERT_EQ(Product::repoURL(), "https://[lab.test/x");
    run("open-help");
    run("report-issue");
    EXPECT_TRUE(opened.empty()) << opened.front();
}

}  // namespace
}  // namespace nimbal
