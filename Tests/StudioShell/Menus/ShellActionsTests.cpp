#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "ShellPolicy/StatusSummary.h"
#include "StudioShell/Bundle/Bundle.h"
#include "StudioShell/Bundle/Product.h"
#include "StudioShell/Harness/MenuHarness.h"
#include "StudioShell/Menus/ShellActions.h"

namespace nimbal {
namespace {

using namespace std::chrono_literals;
using test::runMainLoopUntil;

// A file manager on the test's private session bus that records what it is asked to show.
class FakeFileManager {
public:
    FakeFileManager() {
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'>"
            "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
            "<arg type='s' name='startupId' direction='in'/></method>"
            "</interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
                auto* fm = static_cast<FakeFileManager*>(self);
                const gchar** uris = nullptr;
                const gchar* startup = nullptr;
                g_variant_get(params, "(^a&s&s)", &uris, &startup);
                std::vector<std::string> call{method};
                for (auto** u = uris; u && *u; ++u) call.push_back(*u);
                g_free(uris);
                fm->calls.push_back(call);
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        object_ =
            g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1",
                                              node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        GVariant* r = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        guint32 reply = 0;
        if (r) {
            g_variant_get(r, "(u)", &reply);
            g_variant_unref(r);
        }
        owned = reply == 1;  // primary owner
    }
    ~FakeFileManager() {
        g_dbus_connection_unregister_object(bus_, object_);
        g_object_unref(bus_);
    }
    FakeFileManager(const FakeFileManager&) = delete;
    FakeFileManager& operator=(const FakeFileManager&) = delete;

    bool owned = false;
    std::vector<std::vector<std::string>> calls;

private:
    GDBusConnection* bus_ = nullptr;
    guint object_ = 0;
};

std::string fileURI(const std::filesystem::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
}

std::optional<std::string> clipboardText() {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (!text) return std::nullopt;
    std::string out = text;
    g_free(text);
    return out;
}

class ShellActionsTest : public test::MenuHarness {
protected:
    explicit ShellActionsTest(std::string repo = "https://example.test/lab/testbed")
        : MenuHarness(std::move(repo)) {
        actions = std::make_unique<ShellActions>(live);
        actions->openAddress = [this](const std::string& a) { opened.push_back(a); };
    }
    void TearDown() override {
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
        std::filesystem::create_directories(bundle.path() / "Resources");
        std::filesystem::copy_file(std::string(NIMBAL_BUNDLE_DIR) + "/Resources/nimbal.png",
                                   bundle.path() / "Resources/nimbal.png",
                                   std::filesystem::copy_options::overwrite_existing);
        Bundle::overrideMain(bundle.path());
    }

    struct AboutFields {
        std::string name, version, copyright;
        GtkAboutDialog* dialog = nullptr;
    };
    AboutFields showAbout() {
        AboutFields seen;
        ShellActions::setAboutTestHook([&](GtkAboutDialog* d) {
            seen = {gtk_about_dialog_get_program_name(d), gtk_about_dialog_get_version(d),
                    gtk_about_dialog_get_copyright(d), d};
        });
        actions->perform(ShellAction::about);
        return seen;
    }

    test::TempDir bundle;
    std::unique_ptr<ShellActions> actions;
    std::vector<std::string> opened;
};

TEST_F(ShellActionsTest, CopyActionsPutTheExactTextsOnTheClipboardOrLeaveItAlone) {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "before", -1);
    actions->perform(ShellAction::copyServerAddress);
    actions->perform(ShellAction::copyExampleRequest);
    EXPECT_EQ(clipboardText(), "before");  // no status yet: a beep, nothing copied

    ServerText::Status on{true};
    on.port = 8123;
    on.localKey = "k-1";
    live->serverChanged(on);
    actions->perform(ShellAction::copyServerAddress);
    EXPECT_EQ(clipboardText(), "http://127.0.0.1:8123/v1");
    actions->perform(ShellAction::copyExampleRequest);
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
    // The product's icon, from the bundle when no icon theme has it.
    GdkPixbuf* logo = gtk_about_dialog_get_logo(about.dialog);
    ASSERT_TRUE(logo) << "the About panel carries the product's icon";
    EXPECT_EQ(gdk_pixbuf_get_width(logo), 128);
    // Asked again while open, the same panel comes forward.
    EXPECT_EQ(showAbout().dialog, about.dialog);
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
    g_object_add_weak_pointer(G_OBJECT(about.dialog), &closed);
    gtk_dialog_response(GTK_DIALOG(about.dialog), GTK_RESPONSE_DELETE_EVENT);
    ASSERT_TRUE(runMainLoopUntil([&] { return closed == nullptr; })) << "the panel is destroyed";
    auto again = showAbout();
    ASSERT_NE(again.dialog, nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(again.dialog)));
    EXPECT_EQ(again.copyright, "© " + year + " Test Lab");
}

TEST_F(ShellActionsTest, RevealDataAsksTheFileManagerForTheBackendsFolderElseTheUsersOne) {
    FakeFileManager fm;
    ASSERT_TRUE(fm.owned);
    // No backend: the product's folder in the user's data folder, though it does not exist.
    const auto fallback = home.data() / "testbed-data";
    ASSERT_FALSE(std::filesystem::exists(fallback));
    actions->perform(ShellAction::showDataFolder);
    ASSERT_TRUE(runMainLoopUntil([&] { return fm.calls.size() == 1; }));
    EXPECT_EQ(fm.calls[0], (std::vector<std::string>{"ShowItems", fileURI(fallback)}));
    EXPECT_FALSE(std::filesystem::exists(fallback));

    const auto reported = home.home() / "backend data";
    startBackend(reported.string());
    actions->perform(ShellAction::showDataFolder);
    ASSERT_TRUE(runMainLoopUntil([&] { return fm.calls.size() == 2; }));
    EXPECT_EQ(fm.calls[1], (std::vector<std::string>{"ShowItems", fileURI(reported)}));
}

TEST_F(ShellActionsTest, ToggleServerAsksForTheOppositeOfWhatIsKnown) {
    actions->perform(ShellAction::toggleServer);  // no backend: nothing, and no crash
    startBackend();
    actions->perform(ShellAction::toggleServer);  // unknown counts as off
    ASSERT_TRUE(runMainLoopUntil([&] { return count("POST /api/openai") == 1; }));
    EXPECT_EQ(lastBody("POST /api/openai"), (nlohmann::json{{"enabled", true}}));
    // The host answered that it is on now.
    ASSERT_TRUE(runMainLoopUntil([&] { return ServerText::isOn(live->server()); }));
    actions->perform(ShellAction::toggleServer);
    ASSERT_TRUE(runMainLoopUntil([&] { return count("POST /api/openai") == 2; }));
    EXPECT_EQ(lastBody("POST /api/openai"), (nlohmann::json{{"enabled", false}}));
}

TEST_F(ShellActionsTest, WindowPageAndUpdaterActionsGoToTheirCallbacks) {
    std::vector<std::string> calls;
    actions->perform(ShellAction::checkForUpdates);  // not wired: nothing
    actions->checkForUpdates = [&] { calls.push_back("updates"); };
    actions->showMainWindow = [&] { calls.push_back("window"); };
    actions->reload = [&](std::int64_t port) { calls.push_back("reload " + std::to_string(port)); };

    actions->perform(ShellAction::reloadInterface);  // no backend
    makeBackend();
    actions->perform(ShellAction::reloadInterface);  // no port yet
    EXPECT_TRUE(calls.empty());
    ASSERT_TRUE(test::startAndWait(*backend).hasValue());
    actions->perform(ShellAction::reloadInterface);
    actions->perform(ShellAction::checkForUpdates);
    actions->perform(ShellAction::showMainWindow);
    EXPECT_EQ(calls, (std::vector<std::string>{"reload " + std::to_string(*backend->port()),
                                               "updates", "window"}));
}

TEST_F(ShellActionsTest, HelpAndIssuesOpenTheRepositoryPages) {
    actions->perform(ShellAction::openHelp);
    actions->perform(ShellAction::reportIssue);
    EXPECT_EQ(opened,
              (std::vector<std::string>{"https://example.test/lab/testbed/tree/main/docs/user",
                                        "https://example.test/lab/testbed/issues"}));
}

class ShellActionsBadRepoTest : public ShellActionsTest {
protected:
    // Starts with "https://", so the product keeps it, but is no address.
    ShellActionsBadRepoTest() : ShellActionsTest("https://[lab.test/x") {}
};

TEST_F(ShellActionsBadRepoTest, AnAddressThatIsNotValidOpensNothing) {
    // The product is read once per process; each test runs in a process of its own.
    ASSERT_EQ(Product::repoURL(), "https://[lab.test/x");
    actions->perform(ShellAction::openHelp);
    actions->perform(ShellAction::reportIssue);
    EXPECT_TRUE(opened.empty()) << opened.front();
}

}  // namespace
}  // namespace nimbal
