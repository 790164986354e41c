// The status item against a real panel's watcher and a counting fixture host: what a panel
// reads over the bus (registration, properties, the menu's layout and texts), what the
// menu's events do, and when the three timers run.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "ModelNames/ModelNames.h"
#include "StudioShell/Harness/DbusmenuLayout.h"
#include "StudioShell/Harness/PanelHarness.h"
#include "StudioShell/Menus/ShellActions.h"
#include "StudioShell/StatusItem/MarkPicture.h"
#include "StudioShell/StatusItem/StatusNotifierItem.h"
#include "StudioShell/StatusItem/TrayItem.h"
#include "StudioShell/Updates/Updates.h"

using namespace nimbal;
using namespace nimbal::test;

namespace {

class TrayItemTest : public PanelHarness {
protected:
    void SetUp() override {
        startPanel();
        bar = TrayItem::make(live, std::make_unique<ModelNames>(std::nullopt));
        wireActions();
    }
    void TearDown() override {
        bar.reset();
        actions.reset();
        PanelHarness::TearDown();
    }

    // The application's actions on the same live state, run by the rows that are commands,
    // as the application wires them.
    void wireActions(std::shared_ptr<Updates> updates = nullptr) {
        actions = ShellActions::make(live, std::move(updates), G_ACTION_MAP(group.get()));
        bar->activate = [this](const char* action) { actions->activate(action); };
    }

    std::string itemName() { return bar->item()->busName(); }
    void installAndWaitForPanel() {
        bar->install();
        ASSERT_TRUE(bar->installed());
        ASSERT_TRUE(
            runMainLoopUntil([&] { return registered(itemName()); }, std::chrono::seconds(20)));
    }
    // A property of the item as a panel reads it: a string as it is, anything else printed.
    std::string itemProperty(const char* prop) {
        GVariant* v = bus.property(itemName(), StatusNotifierItem::objectPath,
                                   "org.kde.StatusNotifierItem", prop);
        EXPECT_NE(v, nullptr) << prop;
        if (!v) return std::string();
        std::string out;
        if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) {
            out = g_variant_get_string(v, nullptr);
        } else {
            gchar* printed = g_variant_print(v, FALSE);
            out = printed;
            g_free(printed);
        }
        g_variant_unref(v);
        return out;
    }
    // The bytes of the item's 2x picture as a panel reads them.
    std::vector<std::uint8_t> itemPicture2x() {
        GVariant* pixmaps = bus.property(itemName(), StatusNotifierItem::objectPath,
                                         "org.kde.StatusNotifierItem", "IconPixmap");
        EXPECT_NE(pixmaps, nullptr);
        if (!pixmaps || g_variant_n_children(pixmaps) < 2) return {};
        gint w = 0, h = 0;
        GVariant* bytes = nullptr;
        g_variant_get_child(pixmaps, 1, "(ii@ay)", &w, &h, &bytes);
        gsize n = 0;
        const auto* data =
            static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
        std::vector<std::uint8_t> out(data, data + n);
        g_variant_unref(bytes);
        g_variant_unref(pixmaps);
        return out;
    }
    MenuNode layout(int parent = 0) {
        return readMenuLayout(bus, itemName(), TrayItem::menuPath, parent);
    }
    int idOf(const MenuNode& menu, const std::string& label) {
        for (const auto& c : menu.children) {
            auto it = c.props.find("label");
            if (it != c.props.end() && it->second == label) return c.id;
        }
        ADD_FAILURE() << "no row " << label;
        return -1;
    }
    void event(int id, const char* name) {
        GVariant* r = bus.call(itemName(), TrayItem::menuPath, kDbusmenuIface, "Event",
                               g_variant_new("(isvu)", id, name, g_variant_new_int32(0), 0u));
        ASSERT_NE(r, nullptr);
        g_variant_unref(r);
    }
    void aboutToShow(int id) {
        GVariant* r = bus.call(itemName(), TrayItem::menuPath, kDbusmenuIface, "AboutToShow",
                               g_variant_new("(i)", id));
        ASSERT_NE(r, nullptr);
        g_variant_unref(r);
    }
    void setEngine(const std::string& json) {
        reply("GET /api/state", json);
        refreshEngineAndWait();
    }
    void setModels(const std::string& json) {
        reply("GET /api/models", json);
        live->refreshModels();
        ASSERT_TRUE(runMainLoopUntil([&] { return live->modelsKnown(); }));
    }
    void setServer(const std::string& json) {
        reply("GET /api/openai", json);
        const auto expected = ServerText::Status::decode(nlohmann::json::parse(json));
        ASSERT_TRUE(expected.hasValue());
        live->refreshServer();
        ASSERT_TRUE(runMainLoopUntil([&] { return live->server() == expected.value(); }));
    }
    // Waits until the host has answered `route` at least `n` times.
    bool waitForCount(const std::string& route, int n) {
        return runMainLoopUntil([&] { return count(route) >= n; }, std::chrono::seconds(20));
    }

    GObjectPtr<GSimpleActionGroup> group =
        GObjectPtr<GSimpleActionGroup>::adopt(g_simple_action_group_new());
    std::shared_ptr<ShellActions> actions;
    std::shared_ptr<TrayItem> bar;
};

}  // namespace

TEST_F(TrayItemTest, RegistersWithThePanelsWatcherOnceAndAgainAfterTheWatcherRestarts) {
    installAndWaitForPanel();
    const std::string name = itemName();
    bar->install();  // a second install keeps the one item
    EXPECT_EQ(itemName(), name);
    EXPECT_EQ(bar->item()->registrations(), 1);
    int ours = 0;
    for (const auto& item : registeredItems()) ours += item.rfind(name, 0) == 0;
    EXPECT_EQ(ours, 1);
    EXPECT_TRUE(bar->item()->watcherPresent());

    // The item follows the watcher: gone with the panel, back with it.
    stopPanel();
    EXPECT_TRUE(runMainLoopUntil([&] { return !bar->item()->watcherPresent(); }));
    startPanel();
    ASSERT_TRUE(runMainLoopUntil([&] { return registered(name); }, std::chrono::seconds(20)));
    EXPECT_EQ(bar->item()->registrations(), 2);
    EXPECT_TRUE(bar->item()->watcherPresent());

    // Gone from the panel when uninstalled; a later install comes back under a new name.
    bar->uninstall();
    bar->uninstall();
    EXPECT_FALSE(bar->installed());
    ASSERT_TRUE(runMainLoopUntil([&] { return !registered(name); }, std::chrono::seconds(20)));
    bar->install();
    ASSERT_TRUE(runMainLoopUntil([&] { return registered(itemName()); }));
    EXPECT_NE(itemName(), name);
}

TEST_F(TrayItemTest, PropertiesCarryTheButtonTextsAndBothScalesOfTheMark) {
    startBackend();
    setEngine(R"({"status":"ready","model":{"id":"org/Tiny_Model.gguf"}})");
    installAndWaitForPanel();
    auto text = [&](const char* prop) { return itemProperty(prop); };
    EXPECT_EQ(text("Title"), "Testbed");
    EXPECT_EQ(text("Status"), "Active");
    EXPECT_EQ(text("Category"), "ApplicationStatus");
    EXPECT_EQ(text("Menu"), std::string("'") + TrayItem::menuPath + "'");
    // A primary click opens the menu on hosts that take ItemIsMenu.
    EXPECT_EQ(text("ItemIsMenu"), "true");
    EXPECT_EQ(text("IconAccessibleDesc"), "Testbed: Tiny_Model, ready");
    EXPECT_EQ(text("ToolTip"), "('', [], 'Testbed: Tiny_Model, ready', '')");

    GVariant* pixmaps = bus.property(itemName(), StatusNotifierItem::objectPath,
                                     "org.kde.StatusNotifierItem", "IconPixmap");
    ASSERT_NE(pixmaps, nullptr);
    ASSERT_EQ(g_variant_n_children(pixmaps), 2u);
    for (gsize i = 0; i < 2; ++i) {
        gint w = 0, h = 0;
        GVariant* bytes = nullptr;
        g_variant_get_child(pixmaps, i, "(ii@ay)", &w, &h, &bytes);
        EXPECT_EQ(w, 18 * int(i + 1));
        EXPECT_EQ(h, w);
        EXPECT_EQ(g_variant_get_size(bytes), gsize(w * h * 4));
        g_variant_unref(bytes);
    }
    g_variant_unref(pixmaps);

    // Activate, sent by hosts that ignore ItemIsMenu, shows the window.
    int opened = 0;
    bar->openWindow = [&] { ++opened; };
    GVariant* r = bus.call(itemName(), StatusNotifierItem::objectPath, "org.kde.StatusNotifierItem",
                           "Activate", g_variant_new("(ii)", 0, 0));
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
    EXPECT_EQ(opened, 1);
}

TEST_F(TrayItemTest, MenuLayoutForEachEngineAndServerState) {
    startBackend();
    setModels(R"({"models":[{"id":"loc","name":"Local One"},
        {"id":"far","name":"Far One","backend":"host","hostName":"studio-2"}]})");
    installAndWaitForPanel();
    const std::vector<std::string> tail = {"---", "Open Testbed", "~Check for Updates\u2026", "---",
                                           "Quit Testbed"};
    struct Case {
        const char* name;
        const char* engine;
        const char* server;
        std::vector<std::string> rows;
    } cases[] = {
        {"idle",
         R"({"status":"idle"})",
         R"({"listening":false,"enabled":false})",
         {"~No model loaded", "---", "~Eject Model", "Load Model", "---", "[ ] Server",
          "~Copy Server Address", "Show Server"}},
        {"loading 42 %",
         R"({"status":"loading","percent":42,"model":{"id":"loc","name":"Local One"}})",
         R"({"listening":false,"enabled":false})",
         {"~Local One", "~Loading 42%", "---", "Eject Model", "Switch Model", "---", "[ ] Server",
          "~Copy Server Address", "Show Server"}},
        {"generating",
         R"({"status":"ready","generating":true,"model":{"id":"loc","name":"Local One"}})",
         R"({"listening":true,"port":8080,"requests":2,"enabled":true})",
         {"~Local One", "~Generating", "---", "Eject Model", "Switch Model", "---", "[x] Server",
          "Listening on 127.0.0.1:8080 \u00b7 2 requests", "Copy Server Address", "Show Server"}},
        {"error",
         R"({"status":"error","message":"out of memory","model":{"id":"loc","name":"Local One"}})",
         R"({"listening":false,"enabled":false})",
         {"~Local One", "~Failed to load", "~out of memory", "---", "Eject Model", "Load Model",
          "---", "[ ] Server", "~Copy Server Address", "Show Server"}},
        {"remote",
         R"({"status":"ready","model":{"id":"r","name":"Remote X","backend":"remote"}})",
         R"({"listening":false,"enabled":false})",
         {"~Remote X", "~Ready on OpenRouter", "---", "Eject Model", "Switch Model", "---",
          "[ ] Server", "~Copy Server Address", "Show Server"}},
        {"another host",
         R"({"status":"ready","model":{"id":"far","name":"Far One","backend":"host"}})",
         R"({"listening":false,"enabled":false})",
         {"~Far One", "~Ready on studio-2", "---", "Eject Model", "Switch Model", "---",
          "[ ] Server", "~Copy Server Address", "Show Server"}},
        {"drafters missing",
         R"({"status":"ready","model":{"id":"loc","name":"Local One"},
             "drafters":{"loaded":{"engine":"quold","state":"missing","gain":0.35,"download":500000000}}})",
         R"({"listening":false,"enabled":false,"error":"port in use"})",
         {"~Local One", "~Ready", "~Running without drafters, about 35% slower",
          "Get Drafters (500 MB)", "---", "Eject Model", "Switch Model", "---", "[ ] Server",
          "Not running: port in use", "~Copy Server Address", "Show Server"}},
        {"drafters queued",
         R"({"status":"ready","model":{"id":"loc","name":"Local One"},
             "drafters":{"loaded":{"engine":"quold","state":"queued"}}})",
         R"({"listening":false,"enabled":false})",
         {"~Local One", "~Ready", "~Running without drafters, about 20% slower",
          "~Getting drafters next", "---", "Eject Model", "Switch Model", "---", "[ ] Server",
          "~Copy Server Address", "Show Server"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setServer(c.server);
        setEngine(c.engine);
        auto expected = c.rows;
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(shown(layout()), expected);
    }
}

TEST_F(TrayItemTest, MenuEventsRunTheirActions) {
    startBackend();
    setServer(R"({"listening":true,"port":8080,"enabled":true})");
    // More models than the submenu has rows for, so that it offers the page's full switcher.
    nlohmann::json models = nlohmann::json::array(
        {{{"id", "a"}, {"name", "Alpha"}}, {{"id", "b"}, {"name", "Beta"}, {"quant", "Q4"}}});
    for (int i = 0; i < StatusSummary::maxSwitchRows - 1; ++i)
        models.push_back({{"id", "z" + std::to_string(i)}, {"name", "Zed " + std::to_string(i)}});
    setModels(nlohmann::json{{"models", models}}.dump());
    setEngine(R"({"status":"loading","percent":10,"model":{"id":"a","name":"Alpha"}})");
    installAndWaitForPanel();
    std::vector<std::string> pages;
    bar->runPage = [&](const std::string& id) { pages.push_back(id); };
    int gpuAsked = 0;
    bar->readGpuMode = [&](std::function<void(std::optional<std::string>)> reply) {
        ++gpuAsked;
        reply("metal");
    };

    // Opening reads engine, server and models once, and keeps reading while the model loads.
    const int engineReads = count("GET /api/state");
    const int serverReads = count("GET /api/openai");
    const int modelReads = count("GET /api/models");
    const auto root = layout();
    aboutToShow(0);
    event(0, "opened");
    EXPECT_TRUE(bar->menuOpen());
    ASSERT_TRUE(waitForCount("GET /api/models", modelReads + 1));
    EXPECT_EQ(count("GET /api/openai"), serverReads + 1);
    EXPECT_TRUE(bar->hasOpenTimer());
    ASSERT_TRUE(waitForCount("GET /api/state", engineReads + 3));  // the opening, then each second

    // The load ends: the open refresh stops by itself.
    reply("GET /api/state", R"({"status":"ready","model":{"id":"a","name":"Alpha"}})");
    ASSERT_TRUE(runMainLoopUntil([&] { return !bar->hasOpenTimer(); }));

    // The switch submenu: its rows when a host asks for it; picking another model loads it with
    // the page's GPU mode, picking the loaded one does nothing.
    const int switchId = idOf(root, "Switch Model");
    aboutToShow(switchId);
    event(switchId, "opened");
    EXPECT_TRUE(bar->switchMenuOpen());
    const auto sub = layout(switchId);
    std::vector<std::string> rows = {"[x] Alpha", "[ ] Beta  Q4"};
    for (int i = 0; i < StatusSummary::maxSwitchRows - 2; ++i)
        rows.push_back("[ ] Zed " + std::to_string(i));
    rows.insert(rows.end(), {"---", "Show All Models\u2026"});
    EXPECT_EQ(shown(sub), rows);
    event(idOf(sub, "Alpha"), "clicked");
    event(idOf(sub, "Beta  Q4"), "clicked");
    ASSERT_TRUE(waitForCount("POST /api/load", 1));
    EXPECT_EQ(lastBody("POST /api/load"), (nlohmann::json{{"id", "b"}, {"gpuMode", "metal"}}));
    EXPECT_EQ(gpuAsked, 1);
    event(idOf(sub, "Show All Models\u2026"), "clicked");
    event(switchId, "closed");
    EXPECT_FALSE(bar->switchMenuOpen());

    // The server toggle turns it off; eject unloads; the page rows go to the page.
    event(idOf(root, "Server"), "clicked");
    ASSERT_TRUE(waitForCount("POST /api/openai", 1));
    EXPECT_EQ(lastBody("POST /api/openai"), (nlohmann::json{{"enabled", false}}));
    event(idOf(root, "Eject Model"), "clicked");
    ASSERT_TRUE(waitForCount("POST /api/unload", 1));
    event(idOf(root, "Show Server"), "clicked");
    int opened = 0, quits = 0;
    bar->openWindow = [&] { ++opened; };
    bar->quit = [&] { ++quits; };
    event(idOf(root, "Open Testbed"), "clicked");
    event(idOf(root, "Quit Testbed"), "clicked");
    // A disabled row does nothing, whatever a host sends.
    event(idOf(root, "Check for Updates\u2026"), "clicked");
    EXPECT_EQ(pages, (std::vector<std::string>{"switch-model", "tab:server"}));
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(quits, 1);

    event(0, "closed");
    EXPECT_FALSE(bar->menuOpen());
    EXPECT_EQ(count("POST /api/load"), 1);
}

TEST_F(TrayItemTest, TheBadgeAndTheUpdateRowFollowTheUpdatersOffer) {
    // Wired as the application wires it: the offer and `seen` are the real Updates', and every
    // change of the offer re-renders the item.
    auto updates = std::make_shared<Updates>();
    int installs = 0;
    TrayItem::UpdateHooks hooks;
    hooks.offer = [updates] { return updates->offer; };
    hooks.seen = [updates] { updates->seen(); };
    hooks.canCheck = [] { return true; };
    bar = TrayItem::make(live, std::make_unique<ModelNames>(std::nullopt), std::move(hooks));
    wireActions(updates);
    updates->observers.push_back([this] { bar->updatesChanged(); });
    startBackend();
    setEngine(R"({"status":"ready","model":{"id":"org/Tiny_Model.gguf"}})");
    installAndWaitForPanel();

    // The theme on the test display is light, so the mark is dark; it carries no badge yet.
    const auto plain = trayIcon(std::nullopt, false, false, MarkTone::dark)->pixmaps[1].argb;
    const auto badged = trayIcon(std::nullopt, true, false, MarkTone::dark)->pixmaps[1].argb;
    ASSERT_NE(plain, badged);
    EXPECT_TRUE(itemPicture2x() == plain) << "the picture is not the plain mark";
    EXPECT_EQ(itemProperty("IconAccessibleDesc"), "Testbed: Tiny_Model, ready");
    // Labels double an underscore, which would otherwise mark a mnemonic.
    EXPECT_EQ(shown(layout()).front(), "~Tiny__Model");

    // A scheduled check finds 2.0 and leaves it to the shell: the badge, the suffix, the row.
    Updater::AppcastItem item;
    item.version = "200";
    item.displayVersion = " 2.0\n";
    updates->willPresentUpdate(false, item);
    const std::string available = "Testbed: Tiny_Model, ready, update 2.0 available";
    EXPECT_EQ(itemProperty("IconAccessibleDesc"), available);
    EXPECT_EQ(itemProperty("ToolTip"), "('', [], '" + available + "', '')");
    EXPECT_TRUE(itemPicture2x() == badged) << "the picture is not the badged mark";
    auto rows = shown(layout());
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[0], "Update to 2.0\u2026");
    EXPECT_EQ(rows[1], "---");
    EXPECT_EQ(rows[2], "~Tiny__Model");

    // Opening the menu is the user seeing the offer: the badge goes, the row and suffix stay.
    aboutToShow(0);
    event(0, "opened");
    EXPECT_FALSE(updates->offer.unseen);
    EXPECT_TRUE(itemPicture2x() == plain) << "the picture is not the plain mark";
    EXPECT_EQ(itemProperty("IconAccessibleDesc"), available);
    EXPECT_EQ(shown(layout())[0], "Update to 2.0\u2026");
    event(0, "closed");

    // Downloaded, to install on quit: a badge again, and the row restarts to install it.
    updates->willInstallOnQuit(item, [&] { ++installs; });
    EXPECT_EQ(itemProperty("IconAccessibleDesc"),
              "Testbed: Tiny_Model, ready, update 2.0 ready to install");
    EXPECT_TRUE(itemPicture2x() == badged) << "the picture is not the badged mark";
    const auto root = layout();
    EXPECT_EQ(shown(root)[0], "Restart to Install 2.0");
    event(idOf(root, "Restart to Install 2.0"), "clicked");
    EXPECT_EQ(installs, 1);
}

TEST_F(TrayItemTest, TheMarkTakesTheThemesTextToneAndFollowsItLive) {
    startBackend();
    setEngine(R"({"status":"ready","model":{"id":"m"}})");
    installAndWaitForPanel();
    const auto dark = trayIcon(std::nullopt, false, false, MarkTone::dark)->pixmaps[1].argb;
    const auto light = trayIcon(std::nullopt, false, false, MarkTone::light)->pixmaps[1].argb;
    // The light theme writes dark text: a dark mark.
    EXPECT_TRUE(itemPicture2x() == dark) << "not the dark mark";
    // Its dark variant writes light text: the mark turns light without a restart.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    EXPECT_TRUE(runMainLoopUntil([&] { return itemPicture2x() == light; }))
        << "the mark did not turn light";
}

TEST_F(TrayItemTest, TimersRunOnlyWhileTheirReasonLasts) {
    startBackend();
    // The poll: one read at once and a timer, also when called twice; none while visible.
    const int reads = count("GET /api/state");
    bar->windowVisibilityChanged(false);
    bar->windowVisibilityChanged(false);
    ASSERT_TRUE(waitForCount("GET /api/state", reads + 2));
    EXPECT_TRUE(bar->hasPollTimer());
    bar->windowVisibilityChanged(true);
    EXPECT_FALSE(bar->hasPollTimer());

    // Not installed: a generating engine leaves the mark idle.
    setEngine(R"({"status":"ready","generating":true,"model":{"id":"a"}})");
    EXPECT_EQ(bar->mark().animation().activity(), MarkActivity::idle);
    EXPECT_FALSE(bar->hasMarkTimer());

    installAndWaitForPanel();
    EXPECT_EQ(bar->mark().animation().activity(), MarkActivity::animating);
    EXPECT_TRUE(bar->hasMarkTimer());
    // The sweep runs: the frames advance and the panel is sent new pictures.
    ASSERT_TRUE(runMainLoopUntil([&] { return bar->mark().animation().frame() >= 3; }));
    ASSERT_TRUE(runMainLoopUntil([&] { return bar->mark().cachedPictures() >= 4; }));

    // Reduce motion holds lit frame 5 with no timer; back on, the sweep restarts at frame 0.
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    EXPECT_EQ(bar->mark().animation().activity(), MarkActivity::busy);
    EXPECT_EQ(bar->mark().animation().shownFrame(), 5);
    EXPECT_FALSE(bar->hasMarkTimer());
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", TRUE, nullptr);
    EXPECT_TRUE(bar->hasMarkTimer());
    EXPECT_EQ(bar->mark().animation().frame(), 0);

    // Uninstalling stops the sweep and the poll, even hidden and generating.
    bar->windowVisibilityChanged(false);
    bar->uninstall();
    EXPECT_FALSE(bar->hasMarkTimer());
    EXPECT_FALSE(bar->hasPollTimer());
    EXPECT_EQ(bar->mark().animation().activity(), MarkActivity::idle);
}

TEST_F(TrayItemTest, RendersKeepEveryItemAndTheOpenSubmenuFollowsTheModelList) {
    startBackend();
    setModels(R"({"models":[{"id":"a","name":"Alpha"}]})");
    setEngine(R"({"status":"idle"})");
    installAndWaitForPanel();
    auto ids = [](const MenuNode& menu) {
        std::vector<int> out;
        for (const auto& c : menu.children) out.push_back(c.id);
        return out;
    };
    const auto before = layout();

    // Hosts keep the tree they were sent: a new state changes the rows, not the items.
    setServer(R"({"listening":true,"port":8080,"enabled":true})");
    setEngine(R"({"status":"loading","percent":5,"model":{"id":"a","name":"Alpha"}})");
    const auto after = layout();
    EXPECT_EQ(ids(after), ids(before));
    EXPECT_NE(shown(after), shown(before));
    EXPECT_EQ(shown(after)[0], "~Alpha");

    // While the submenu is open its rows follow the list, in the items already there.
    const int switchId = idOf(after, "Switch Model");
    aboutToShow(switchId);
    event(switchId, "opened");
    const auto one = layout(switchId);
    EXPECT_EQ(shown(one), (std::vector<std::string>{"[x] Alpha"}));
    setModels(R"({"models":[{"id":"a","name":"Alpha"},{"id":"b","name":"Beta"}]})");
    ASSERT_TRUE(runMainLoopUntil([&] { return live->models().size() == 2; }));
    const auto two = layout(switchId);
    EXPECT_EQ(shown(two), (std::vector<std::string>{"[x] Alpha", "[ ] Beta"}));
    EXPECT_EQ(two.children.front().id, one.children.front().id);
    setModels(R"({"models":[]})");
    ASSERT_TRUE(runMainLoopUntil([&] { return live->models().empty(); }));
    EXPECT_EQ(shown(layout(switchId)), (std::vector<std::string>{"~No models found"}));
    event(switchId, "closed");
    EXPECT_EQ(ids(layout()), ids(before));
}

TEST_F(TrayItemTest, EachRowRunsItsOwnAction) {
    int checks = 0;
    bool canCheck = true;
    TrayItem::UpdateHooks hooks;
    hooks.offer = [] {
        UpdateOffer offer;
        offer.found("2.0", false);
        return offer;
    };
    hooks.canCheck = [&] { return canCheck; };
    hooks.check = [&] { actions->activate("check-for-updates"); };
    bar = TrayItem::make(live, std::make_unique<ModelNames>(std::nullopt), std::move(hooks));
    // With no update staged, installing is a check of the user's own.
    wireActions();
    actions->checkForUpdates = [&] { ++checks; };
    actions->canCheckForUpdates = [&] { return canCheck; };
    std::vector<std::string> pages;
    bar->runPage = [&](const std::string& id) { pages.push_back(id); };
    bar->readGpuMode = [](std::function<void(std::optional<std::string>)> reply) { reply("cpu"); };
    startBackend();
    setServer(R"({"listening":true,"port":8080,"enabled":true})");
    setEngine(R"({"status":"ready","model":{"id":"a","name":"Alpha"},
        "drafters":{"loaded":{"engine":"quold","state":"missing","download":500000000}}})");
    installAndWaitForPanel();
    auto root = layout();

    event(idOf(root, *ServerText::statusLine(live->server())), "clicked");
    EXPECT_EQ(pages, std::vector<std::string>{"tab:server"});

    event(idOf(root, "Copy Server Address"), "clicked");
    const auto url = ServerText::baseURL(live->server());
    ASSERT_TRUE(url.has_value());
    gchar* copied = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    EXPECT_EQ(std::string(copied ? copied : "(nothing)"), *url);
    g_free(copied);

    event(idOf(root, "Get Drafters (500 MB)"), "clicked");
    ASSERT_TRUE(waitForCount("POST /api/drafters", 1));
    EXPECT_EQ(lastBody("POST /api/drafters"), (nlohmann::json{{"id", "a"}}));

    // An offer still to be fetched is a check of the user's own, as is the check row.
    event(idOf(root, "Update to 2.0\u2026"), "clicked");
    EXPECT_EQ(checks, 1);
    event(idOf(root, "Check for Updates\u2026"), "clicked");
    EXPECT_EQ(checks, 2);
    // Disabled, it is not run, whatever a host sends.
    canCheck = false;
    bar->updatesChanged();
    const auto rows = shown(layout());
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[rows.size() - 3], "~Check for Updates\u2026");
    event(idOf(root, "Check for Updates\u2026"), "clicked");
    EXPECT_EQ(checks, 2);

    // Drafters that need the model loaded again: the row reloads it with the page's GPU mode.
    setEngine(R"({"status":"ready","model":{"id":"a","name":"Alpha"},
        "drafters":{"loaded":{"engine":"quold","state":"reload"}}})");
    root = layout();
    event(idOf(root, "Reload Model"), "clicked");
    ASSERT_TRUE(waitForCount("POST /api/load", 1));
    EXPECT_EQ(lastBody("POST /api/load"), (nlohmann::json{{"id", "a"}, {"gpuMode", "cpu"}}));
    EXPECT_EQ(count("POST /api/unload"), 0);
    EXPECT_EQ(count("POST /api/openai"), 0);
}

TEST_F(TrayItemTest, EveryOpeningIsReadAfreshWhetherTheHostAsksReportsOrBoth) {
    startBackend();
    installAndWaitForPanel();
    const int root = 0;
    int reads = count("GET /api/models");
    // A host that asks for the menu on every opening and never reports one.
    for (int opening = 1; opening <= 2; ++opening) {
        aboutToShow(root);
        EXPECT_TRUE(bar->menuOpen());
        ASSERT_TRUE(waitForCount("GET /api/models", reads + opening));
    }
    reads = count("GET /api/models");
    // A host that asks and reports: each opening is read once, and closing ends it.
    for (int opening = 1; opening <= 2; ++opening) {
        aboutToShow(root);
        event(root, "opened");
        ASSERT_TRUE(waitForCount("GET /api/models", reads + opening));
        event(root, "closed");
        EXPECT_FALSE(bar->menuOpen());
    }
    // A host that takes up the menu by reading its bare layout and asking for it at once, before
    // it reads the rows (GNOME Shell's AppIndicator extension), has not opened it; its report
    // of an opening later is one.
    const char* bare[] = {"type", "children-display", nullptr};
    GVariant* r = bus.call(itemName(), TrayItem::menuPath, kDbusmenuIface, "GetLayout",
                           g_variant_new("(ii^as)", root, -1, bare));
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
    aboutToShow(root);
    EXPECT_FALSE(bar->menuOpen());
    const gint32 ids[] = {root};
    const char* every[] = {nullptr};
    r = bus.call(
        itemName(), TrayItem::menuPath, kDbusmenuIface, "GetGroupProperties",
        g_variant_new("(@ai^as)",
                      g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids, 1, sizeof(gint32)),
                      every));
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
    event(root, "opened");
    aboutToShow(root);
    EXPECT_TRUE(bar->menuOpen());
    ASSERT_TRUE(waitForCount("GET /api/models", reads + 3));
    event(root, "closed");
    // Each of those openings was read once: a later read is the next one.
    live->refreshModels();
    ASSERT_TRUE(waitForCount("GET /api/models", reads + 4));
    EXPECT_EQ(count("GET /api/models"), reads + 4);
}

TEST_F(TrayItemTest, AHostsReadingGoesWhenItsNameLeavesTheBus) {
    installAndWaitForPanel();
    // Two hosts take up the menu by its bare layout; one of them then leaves the bus.
    auto leaver = std::make_unique<BusClient>();
    const std::string left = g_dbus_connection_get_unique_name(leaver->get());
    const std::string stays = g_dbus_connection_get_unique_name(bus.get());
    const char* bare[] = {"type", "children-display", nullptr};
    for (BusClient* host : {leaver.get(), &bus}) {
        GVariant* r = host->call(itemName(), TrayItem::menuPath, kDbusmenuIface, "GetLayout",
                                 g_variant_new("(ii^as)", 0, -1, bare));
        ASSERT_NE(r, nullptr);
        g_variant_unref(r);
    }
    EXPECT_TRUE(bar->readsHost(left));
    EXPECT_TRUE(bar->readsHost(stays));
    leaver.reset();
    ASSERT_TRUE(runMainLoopUntil([&] { return !bar->readsHost(left); }, std::chrono::seconds(20)));
    // The host that stayed keeps its reading: its ask for the root before it read the rows is
    // still no opening.
    EXPECT_TRUE(bar->readsHost(stays));
    aboutToShow(0);
    EXPECT_FALSE(bar->menuOpen());
}
