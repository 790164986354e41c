// The shell as a screen reader finds it: the `nimbal` executable on the reference host, with an
// accessibility bus on the test's session bus. Its windows are read through AT-SPI and pressed
// through their actions; the status item's rows are read over dbusmenu, as a panel passes them
// on to a screen reader.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <list>
#include <set>

#include "StudioShell/Harness/AccessibleTree.h"
#include "StudioShell/Harness/DbusmenuLayout.h"
#include "StudioShell/Harness/FakeStatusWatcher.h"
#include "StudioShell/StatusItem/StatusNotifierItem.h"
#include "StudioShell/StatusItem/TrayItem.h"
#include "Support/TestSupport.h"
// Last: the X11 headers define macros (None, Status) that clash with names above.
#include "StudioShell/Harness/WindowManager.h"

using namespace nimbal;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kAppId = "app.nimbal.Studio";
constexpr const char* kAppPath = "/app/nimbal/Studio";

class ScreenReader : public ::testing::Test {
protected:
    ScreenReader() {
        // The bundle's own application root: the reference host, on its demo engine.
        env_.emplace_back("NIMBAL_ROOT", std::nullopt);
        env_.emplace_back("NIMBAL_ENGINE", "demo");
        env_.emplace_back("NIMBAL_DEMO_LOAD_MS", "300");
        env_.emplace_back("NIMBAL_NODE", test::nodePath());
        env_.emplace_back("NIMBAL_TIMING", "1");
        if (auto debug = test::ourGDebug()) env_.emplace_back("G_DEBUG", *debug);
        env_.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    }

    void TearDown() override {
        if (shell_ && shell_->running()) {
            kill(shell_->pid(), SIGTERM);
            EXPECT_TRUE(shell_->wait(20s)) << "the shell did not quit";
        }
        // Before the accessibility bus goes, so that nothing of the shell is left to reach it.
        shell_.reset();
    }

    // Starts the shell and waits until its page has loaded.
    void launch() {
        shell_ = std::make_unique<test::Child>(
            std::vector<std::string>{std::string(NIMBAL_BUNDLE_DIR) + "/nimbal"}, out_);
        ASSERT_TRUE(test::runMainLoopUntil(
            [&] { return test::readFile(out_).find("navigation-finished") != std::string::npos; },
            60s))
            << test::readFile(out_);
    }

    // Runs one of the application's actions as the desktop does, over org.gtk.Actions.
    void activate(const char* action) {
        GVariant* reply = bus_.call(kAppId, kAppPath, "org.gtk.Actions", "Activate",
                                    g_variant_new("(sava{sv})", action, nullptr, nullptr));
        ASSERT_NE(reply, nullptr) << action;
        g_variant_unref(reply);
    }

    // The tree once `holds` is true of it; a failure showing the tree when it never is.
    test::Accessible treeWhere(const std::function<bool(const test::Accessible&)>& holds,
                               const char* what) {
        auto tree = test::treeWhen(shell_->pid(), holds);
        EXPECT_TRUE(holds(tree)) << what << "\n" << tree.print();
        return tree;
    }

    // The shell's backend host.
    std::optional<pid_t> host() {
        for (pid_t pid : test::childrenOf(shell_->pid()))
            if (test::readFile("/proc/" + std::to_string(pid) + "/cmdline").find("host.js") !=
                std::string::npos)
                return pid;
        return std::nullopt;
    }

    test::GuiSession gui_;
    test::TempHome home_;
    fs::path out_ = home_.home() / "shell.out";
    std::list<test::ScopedEnv> env_;
    test::AccessibilityBus a11y_;
    test::BusClient bus_;
    std::unique_ptr<test::Child> shell_;
};

bool controlRole(const std::string& role) {
    static const std::set<std::string> controls = {
        "push button", "toggle button",   "check box",       "radio button",
        "menu item",   "check menu item", "radio menu item", "menu"};
    return controls.contains(role);
}

// The names of the objects with `role` among `parent`'s children.
std::vector<std::string> childNames(const test::Accessible& parent, const std::string& role) {
    std::vector<std::string> out;
    for (const auto& c : parent.children)
        if (c.role == role) out.push_back(c.name);
    return out;
}

// The window read out by its name, with its buttons, the page's document and the main menu;
// the updater's window and the About panel as dialogs and the backend's end as an alert, each
// with its texts and each closed through its own buttons.
TEST_F(ScreenReader, TheWindowAndEachPanelReadTheirNamesRolesAndTexts) {
    test::WindowManager wm(home_.home() / "wm.log");
    launch();
    const auto window = [](const test::Accessible& app) { return app.find("frame", "Nimbal"); };
    auto tree = treeWhere(
        [&](const test::Accessible& app) {
            const auto* w = window(app);
            const auto* page =
                w ? w->find([](const test::Accessible& a) { return a.role == "document web"; })
                  : nullptr;
            return page && page->find("push button", "Continue");
        },
        "the window with its page's welcome");
    const test::Accessible* frame = window(tree);
    ASSERT_TRUE(frame);

    // The page is the window's document, named by its title, its own controls (the first
    // launch's welcome) inside it.
    const test::Accessible* document = frame->find("document web", "Nimbal");
    ASSERT_TRUE(document) << tree.print();
    EXPECT_TRUE(document->showing);

    // The title band's window buttons (GTK's default layout puts them at the end), icons only,
    // read by their names in a bar named for them; every control of the shell's own that shows
    // has one.
    const test::Accessible* buttons = frame->find([](const test::Accessible& a) {
        return a.role == "panel" && a.showing && !childNames(a, "push button").empty();
    });
    ASSERT_TRUE(buttons) << frame->print();
    EXPECT_EQ(buttons->name, "Window buttons");
    EXPECT_EQ(childNames(*buttons, "push button"),
              (std::vector<std::string>{"Minimize", "Maximize", "Close"}));
    for (const test::Accessible* control : tree.all([&](const test::Accessible& a) {
             return controlRole(a.role) && a.showing &&
                    !document->find([&](const auto& d) { return &d == &a; });
         }))
        EXPECT_FALSE(control->name.empty()) << control->role << "\n" << tree.print();

    // The main menu, hidden until Alt or F10 shows it, is there to be read with its names.
    const test::Accessible* bar =
        frame->find([](const test::Accessible& a) { return a.role == "menu bar"; });
    ASSERT_TRUE(bar) << frame->print();
    EXPECT_EQ(childNames(*bar, "menu"), (std::vector<std::string>{"Nimbal", "File", "Edit", "View",
                                                                  "Model", "Window", "Help"}));
    EXPECT_TRUE(bar->find("menu item", "About Nimbal"));
    EXPECT_TRUE(bar->find("menu item", "Check for Updates\u2026"));
    EXPECT_TRUE(bar->find("check menu item", "Server")) << bar->print();
    EXPECT_TRUE(bar->find("menu item", "Quit Nimbal"));

    // Pressed as a screen reader's user presses it, the maximise button maximises the window,
    // and is then read as what it does next.
    const auto windowButton = [&](const char* name) {
        return [&window, name](const test::Accessible& app) {
            const test::Accessible* w = window(app);
            return w && w->find("push button", name);
        };
    };
    EXPECT_TRUE(
        test::pressAccessible(shell_->pid(), {{"frame", "Nimbal"}, {"push button", "Maximize"}}));
    treeWhere(windowButton("Restore"), "the maximised window's Restore button");
    EXPECT_TRUE(
        test::pressAccessible(shell_->pid(), {{"frame", "Nimbal"}, {"push button", "Restore"}}));
    treeWhere(windowButton("Maximize"), "the restored window's Maximize button");

    // The updater's window is a dialog: its heading and message are read as it opens, and its
    // progress bar (hidden on this screen) by what it shows.
    activate("check-for-updates");
    const auto updater = [](const test::Accessible& app) {
        return app.find("dialog", "Software Update \u2014 Nimbal");
    };
    tree = treeWhere([&](const auto& app) { return updater(app) != nullptr; }, "the updater");
    if (const test::Accessible* dialog = updater(tree)) {
        EXPECT_TRUE(dialog->find("label", "Software Update")) << dialog->print();
        EXPECT_TRUE(dialog->find("label", "Updates are not available in this build."))
            << dialog->print();
        EXPECT_TRUE(dialog->find("push button", "OK")) << dialog->print();
        EXPECT_TRUE(dialog->find("progress bar", "Update progress")) << dialog->print();
    }
    EXPECT_TRUE(test::pressAccessible(
        shell_->pid(), {{"dialog", "Software Update \u2014 Nimbal"}, {"push button", "OK"}}));
    treeWhere([&](const auto& app) { return updater(app) == nullptr; }, "the updater closed");

    // The About panel, its logo read as the product.
    activate("about");
    const auto about = [](const test::Accessible& app) {
        return app.find("dialog", "About Nimbal");
    };
    tree = treeWhere([&](const auto& app) { return about(app) != nullptr; }, "the About panel");
    if (const test::Accessible* dialog = about(tree)) {
        EXPECT_TRUE(dialog->find("label", "Nimbal")) << dialog->print();
        EXPECT_TRUE(dialog->find("icon", "Nimbal")) << dialog->print();
        EXPECT_TRUE(dialog->find("label", "Run and chat with language models on this computer"))
            << dialog->print();
        EXPECT_TRUE(dialog->find([](const test::Accessible& a) {
            return a.role == "label" && a.name.find("Nimbal Labs") != std::string::npos;
        })) << dialog->print();
    }
    EXPECT_TRUE(test::pressAccessible(shell_->pid(),
                                      {{"dialog", "About Nimbal"}, {"push button", "Close"}}));
    treeWhere([&](const auto& app) { return about(app) == nullptr; }, "the About panel closed");

    // An alert: the backend's unexpected end, with its sentence, its detail and its choices.
    const auto hostPid = host();
    ASSERT_TRUE(hostPid);
    kill(*hostPid, SIGKILL);
    const auto alert = [](const test::Accessible& app) {
        return app.find([](const test::Accessible& a) { return a.role == "alert"; });
    };
    tree = treeWhere([&](const auto& app) { return alert(app) != nullptr; }, "the alert");
    if (const test::Accessible* sheet = alert(tree)) {
        EXPECT_EQ(sheet->name, "Warning");
        EXPECT_TRUE(sheet->find("label", "The Nimbal backend stopped unexpectedly."))
            << sheet->print();
        EXPECT_TRUE(sheet->find([](const test::Accessible& a) {
            return a.role == "label" && a.name.starts_with(
                                            "Restart it to keep working. The model that was loaded "
                                            "has been unloaded.");
        })) << sheet->print();
        const test::Accessible* choices = sheet->find(
            [](const test::Accessible& a) { return !childNames(a, "push button").empty(); });
        ASSERT_TRUE(choices) << sheet->print();
        EXPECT_EQ(childNames(*choices, "push button"),
                  (std::vector<std::string>{"Restart", "Quit"}));
    }
    // Its Quit ends the shell as any quit does.
    EXPECT_TRUE(
        test::pressAccessible(shell_->pid(), {{"alert", "Warning"}, {"push button", "Quit"}}));
    const auto status = shell_->wait(20s);
    ASSERT_TRUE(status) << "Quit did not end the shell";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// The status item's description and its menu's rows, as a panel hands them to a screen reader
// (labels as read, disabled rows, check marks, descriptions), with no model, with a model that
// failed to load and with one that is ready; and the window's name, the product's alone but
// while a model is ready, when the model's name comes first, until it is ejected.
TEST_F(ScreenReader, TheStatusItemAndItsRowsReadAsTheEngineStands) {
    test::FakeStatusWatcher watcher;
    launch();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return watcher.items().size() == 1; }, 20s));
    const std::string item = watcher.items()[0].substr(0, watcher.items()[0].find('@'));
    const auto property = [&](const char* name) {
        std::string out;
        if (GVariant* v = bus_.property(item, StatusNotifierItem::objectPath,
                                        "org.kde.StatusNotifierItem", name)) {
            gchar* printed = g_variant_print(v, FALSE);
            out = printed;
            g_free(printed);
            g_variant_unref(v);
        }
        return out;
    };
    // A host's opening of a menu and its reading.
    const auto open = [&](int parent) {
        if (GVariant* r = bus_.call(item, TrayItem::menuPath, test::kDbusmenuIface, "AboutToShow",
                                    g_variant_new("(i)", parent)))
            g_variant_unref(r);
        return test::readMenuLayout(bus_, item, TrayItem::menuPath, parent);
    };
    const auto rowId = [](const test::MenuNode& menu, const std::string& start) {
        for (const auto& c : menu.children)
            if (test::readLabel(test::menuProp(c, "label").value_or("")).starts_with(start))
                return c.id;
        return -1;
    };
    const std::vector<std::string> tail = {"[ ] Server",  "~Copy Server Address",    "Show Server",
                                           "Open Nimbal", "Check for Updates\u2026", "Quit Nimbal"};
    const std::vector<std::string> models = {
        "gemma-2-9b-it-Q6_K  Q6_K | gemma-2-9b-it-Q6_K, Q6_K",
        "Llama-3.2-3B-Instruct  Q8_0 | Llama-3.2-3B-Instruct, Q8_0",
        "Mistral-7B-Instruct-v0.3.Q5_K_M  Q5_K_M | Mistral-7B-Instruct-v0.3.Q5_K_M, Q5_K_M",
        "Phi-3.5-mini-instruct  Q4_0 | Phi-3.5-mini-instruct, Q4_0",
        "Qwen2.5-7B-Instruct  Q4_K_M | Qwen2.5-7B-Instruct, Q4_K_M",
        "llama-3.3-70b-instruct  OpenRouter | llama-3.3-70b-instruct, OpenRouter",
        "llama3.1  studio.local | llama3.1, studio.local",
    };
    struct Case {
        const char* name;
        // The switch submenu's row that is chosen; none for the first reading.
        std::optional<std::string> pick;
        std::vector<std::string> engineRows;
        std::string description;
        std::string window;
    } cases[] = {
        {"no model",
         std::nullopt,
         {"~No model loaded", "~Eject Model", "Load Model"},
         "Nimbal: no model loaded",
         "Nimbal"},
        {"failed to load",
         "Phi-3.5-mini-instruct",
         {"~Phi-3.5-mini-instruct",
          "~Failed to load | The model file is damaged: tensor blk.21.ffn_down has the wrong "
          "size.",
          "~The model file is damaged: tensor blk.21.ffn_down has the\nwrong size.", "Eject Model",
          "Load Model"},
         "Nimbal: Phi-3.5-mini-instruct, failed to load",
         "Nimbal"},
        {"ready, without its drafters",
         "Qwen2.5-7B-Instruct",
         {"~Qwen2.5-7B-Instruct", "~Ready", "~Running without drafters, about 34% slower | Warning",
          "Get Drafters (432 MB)", "Eject Model", "Switch Model"},
         "Nimbal: Qwen2.5-7B-Instruct, ready",
         "Qwen2.5-7B-Instruct \u2014 Nimbal"},
    };
    // The shell's one window, by its name.
    const auto windowNamed = [&](const std::string& name) {
        const auto tree = treeWhere(
            [&](const test::Accessible& app) { return app.find("frame", name) != nullptr; },
            name.c_str());
        EXPECT_EQ(childNames(tree, "frame"), std::vector<std::string>{name});
    };
    const auto choose = [&](int id) {
        ASSERT_GT(id, 0);
        GVariant* r = bus_.call(item, TrayItem::menuPath, test::kDbusmenuIface, "Event",
                                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        ASSERT_NE(r, nullptr);
        g_variant_unref(r);
    };
    test::MenuNode root = open(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.pick) choose(rowId(open(rowId(root, "Load Model")), *c.pick));
        auto expected = c.engineRows;
        expected.insert(expected.end(), tail.begin(), tail.end());
        // Read while the menu is open, as the engine gets there.
        std::vector<std::string> rows;
        EXPECT_TRUE(test::runMainLoopUntil(
            [&] {
                root = open(0);
                if ((rows = test::spoken(root)) == expected) return true;
                test::runMainLoopFor(100ms);
                return false;
            },
            20s));
        EXPECT_EQ(rows, expected);
        EXPECT_EQ(property("ToolTip"), "('', [], '" + c.description + "', '')");
        EXPECT_EQ(property("IconAccessibleDesc"), "'" + c.description + "'");
        windowNamed(c.window);

        // The switch submenu: each model by its name and where it runs, the loaded one checked.
        auto listed = models;
        for (auto& row : listed) row = (c.pick && row.starts_with(*c.pick) ? "[x] " : "[ ] ") + row;
        const int switchId = rowId(root, c.engineRows.back());
        EXPECT_EQ(test::spoken(open(switchId)), listed);
    }
    EXPECT_EQ(property("Title"), "'Nimbal'");
    // Ejected, the window is the product's alone again.
    choose(rowId(root, "Eject Model"));
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] { return property("IconAccessibleDesc") == "'Nimbal: no model loaded'"; }, 20s));
    windowNamed("Nimbal");
}

}  // namespace
