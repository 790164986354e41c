/*
 * Drives the dialogs a page can open and checks both what the user would see and what the page
 * gets back. A hook set on the window class, or on the bridge's file panels, receives the panel
 * while the test runs the main loop; it records the panel's properties into the test's locals and
 * supplies the user's answer. The hooks are shared static state, so each is set before the action
 * that opens a panel and set back to null once the panel has been seen, before those locals go
 * away.
 */
#include <gtest/gtest.h>

#include "ShellPolicy/OpenPanel.h"
#include "StudioShell/Harness/WindowTestSupport.h"
#include "StudioShell/Window/FilePanels.h"
#include "StudioShell/Window/MainWindow.h"
#include "StudioShell/platform/MainQueue.h"

using namespace nimbal;
using namespace std::chrono_literals;

namespace {

// What a test saw of one dialog, and how it answers it.
struct Seen {
    std::string text;
    std::string secondary;
    GtkMessageType type = GTK_MESSAGE_OTHER;
    std::vector<std::string> buttons;
    // Empty when the dialog has no text field, which keeps an alert or confirm apart from a prompt
    // whose field holds "".
    std::optional<std::string> entryText;
    int entryWidth = 0;
    int entryHeight = 0;
    // True only when the dialog is both modal and transient for the main window; either one alone
    // leaves it false.
    bool modalForMain = false;
};

// Searches depth first and returns the first entry found, or null when the tree holds none. The
// caller gets a borrowed widget.
GtkWidget* findEntry(GtkWidget* widget) {
    if (GTK_IS_ENTRY(widget)) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* it = children; it && !found; it = it->next) found = findEntry(GTK_WIDGET(it->data));
    // Frees only the list cells: the children still belong to the container.
    g_list_free(children);
    return found;
}

// Opens one panel from the page and answers it with `response` (after typing `type` into a
// prompt's field when given); returns what the dialog showed and what the page got back.
std::pair<Seen, StudioWebView::EvalResult> answerPanel(MainWindow& w, const std::string& script,
                                                       int response,
                                                       std::optional<std::string> type = {}) {
    Seen seen;
    bool saw = false;
    // The hook writes to this function's locals by reference, so it must not outlive the call.
    MainWindow::setPanelTestHook([&](GObject* panel) {
        GtkWidget* dialog = GTK_WIDGET(panel);
        gchar *text = nullptr, *secondary = nullptr;
        g_object_get(panel, "text", &text, "secondary-text", &secondary, "message-type", &seen.type,
                     nullptr);
        // A null property must become "", because std::string cannot be built from a null pointer.
        seen.text = text ? text : "";
        seen.secondary = secondary ? secondary : "";
        g_free(text);
        g_free(secondary);
        // Asks by response id, so the labels come out as OK then Cancel wherever the theme puts
        // the buttons. A button the dialog lacks is skipped, which is how an alert yields just
        // {"OK"}.
        for (int r : {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL})
            if (GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), r))
                seen.buttons.push_back(gtk_button_get_label(GTK_BUTTON(b)));
        seen.modalForMain = gtk_window_get_modal(GTK_WINDOW(dialog)) &&
                            gtk_window_get_transient_for(GTK_WINDOW(dialog)) == w.window();
        if (GtkWidget* entry = findEntry(dialog)) {
            // Read before anything is typed, so this is the default the dialog offered and not the
            // test's own text.
            seen.entryText = gtk_entry_get_text(GTK_ENTRY(entry));
            gtk_widget_get_size_request(entry, &seen.entryWidth, &seen.entryHeight);
            if (type) gtk_entry_set_text(GTK_ENTRY(entry), type->c_str());
        }
        saw = true;
        // Comes last: the answer can end the dialog, so its widgets must have been read by now.
        gtk_dialog_response(GTK_DIALOG(dialog), response);
    });
    // The page's script is held up inside alert, confirm or prompt until the hook answers, so a
    // result here also shows that the script resumed.
    auto result = test::evaluate(*w.webView(), script, 20s);
    MainWindow::setPanelTestHook(nullptr);
    // EXPECT rather than ASSERT, since a fatal assertion needs a function that returns void.
    EXPECT_TRUE(saw) << "no dialog for " << script;
    return {seen, result};
}

struct Fixture {
    // Declared before the window because the window is built from it; members are destroyed in
    // reverse, so the window's reference goes first.
    test::Gui gui;
    std::shared_ptr<MainWindow> window =
        MainWindow::make(nullptr, gui.defaults(), gui.viewOptions());
    Fixture() { EXPECT_TRUE(test::loadHTMLAndWait(*window, "<p>panels</p>")); }
};

}  // namespace

TEST(Panels, AlertShowsTheWindowFirstAndHasOneOkButton) {
    Fixture f;
    // Loading a page has not shown the window, so its being visible below is the alert's doing.
    ASSERT_FALSE(f.window->isVisible());
    auto [seen, result] = answerPanel(*f.window, "alert('Saved.'); 'after'", GTK_RESPONSE_OK);
    EXPECT_TRUE(f.window->isVisible());
    EXPECT_EQ(seen.text, "Saved.");
    EXPECT_EQ(seen.secondary, "");
    EXPECT_EQ(seen.buttons, (std::vector<std::string>{"OK"}));
    EXPECT_TRUE(seen.modalForMain);
    ASSERT_TRUE(result.hasValue()) << result.error();
    EXPECT_EQ(result.value(), "after");
}

// Only the first blank line splits the message: "Delete it?\n\nFirst.\n\nSecond." gives the text
// "Delete it?" and the secondary text "First.\n\nSecond.", while a single newline stays in the
// text. Closing the dialog counts as false, like Cancel.
TEST(Panels, ConfirmSplitsAtBlankLinesAndAnswersTheButton) {
    Fixture f;
    struct Case {
        const char* message;
        const char* text;
        const char* secondary;
        int response;
        bool answer;
    } cases[] = {
        {"Delete it?", "Delete it?", "", GTK_RESPONSE_OK, true},
        {"Delete it?\n\nThis cannot be undone.", "Delete it?", "This cannot be undone.",
         GTK_RESPONSE_CANCEL, false},
        {"Delete it?\n\nFirst.\n\nSecond.", "Delete it?", "First.\n\nSecond.", GTK_RESPONSE_OK,
         true},
        {"One line\nthen another", "One line\nthen another", "", GTK_RESPONSE_DELETE_EVENT, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Dumping the message as JSON quotes it and escapes its newlines; a raw newline inside a
        // quoted JavaScript string would be a syntax error.
        auto [seen, result] =
            answerPanel(*f.window, "confirm(" + nlohmann::json(c.message).dump() + ")", c.response);
        EXPECT_EQ(seen.text, c.text);
        EXPECT_EQ(seen.secondary, c.secondary);
        EXPECT_EQ(seen.type, GTK_MESSAGE_WARNING);
        EXPECT_EQ(seen.buttons, (std::vector<std::string>{"OK", "Cancel"}));
        ASSERT_TRUE(result.hasValue()) << result.error();
        EXPECT_EQ(result.value(), c.answer);
    }
}

TEST(Panels, PromptAnswersTheFieldOnOkAndNullOtherwise) {
    Fixture f;
    struct Case {
        const char* script;
        // Without a value the field keeps its default, so OK on prompt('Name?', 'draft') returns
        // "draft".
        std::optional<std::string> typed;
        int response;
        const char* shownDefault;
        // JSON, so that null and "" stay distinct: OK on an empty field gives "", while Cancel
        // gives null even after "typed" was entered.
        nlohmann::json answer;
    } cases[] = {
        {"prompt('Name?', 'draft')", std::nullopt, GTK_RESPONSE_OK, "draft", "draft"},
        {"prompt('Name?', 'draft')", "typed", GTK_RESPONSE_OK, "draft", "typed"},
        {"prompt('Name?')", std::nullopt, GTK_RESPONSE_OK, "", ""},
        {"prompt('Name?', 'draft')", "typed", GTK_RESPONSE_CANCEL, "draft", nullptr},
        {"prompt('Name?', '')", std::nullopt, GTK_RESPONSE_DELETE_EVENT, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto [seen, result] = answerPanel(*f.window, c.script, c.response, c.typed);
        EXPECT_EQ(seen.text, "Name?");
        EXPECT_EQ(seen.entryText, c.shownDefault);
        // This is the size the entry requests, not what layout gave it.
        EXPECT_EQ(seen.entryWidth, 280);
        EXPECT_EQ(seen.entryHeight, 24);
        EXPECT_EQ(seen.buttons, (std::vector<std::string>{"OK", "Cancel"}));
        ASSERT_TRUE(result.hasValue()) << result.error();
        EXPECT_EQ(result.value(), c.answer) << "a cancelled prompt is null, never \"\"";
    }
}

// Opens the page's file input with a real click and answers the chooser.
static void chooseFile(bool choose) {
    Fixture f;
    const auto file = f.gui.home.home() / "notes.txt";
    test::writeFile(file, "hello");
    // The title is the page's report. It starts empty; a choice sets it to the file names, and a
    // cancel appends "(cancel)", so a stray change event before the cancel would show as
    // "(none)(cancel)".
    ASSERT_TRUE(test::loadHTMLAndWait(
        *f.window,
        "<input type=file id=f multiple style='position:fixed;left:0;top:0;"
        "width:300px;height:100px'>"
        "<script>const f = document.getElementById('f');"
        "f.onchange = (e) => { document.title = [...e.target.files].map((x) => x.name).join(',')"
        " || '(none)'; };"
        "f.oncancel = () => { document.title += '(cancel)'; };</script>"));
    f.window->showWindow();
    // The click needs a window that is on the screen, so wait until it is mapped.
    test::runMainLoopUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(f.window->window())); });
    bool saw = false;
    bool multiple = false;
    MainWindow::setPanelTestHook([&](GObject* panel) {
        // A failure here leaves only the hook; `saw` then stays false and the wait after the click
        // fails the test.
        ASSERT_TRUE(GTK_IS_FILE_CHOOSER_NATIVE(panel));
        saw = true;
        multiple = gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(panel));
        if (choose) gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(panel), file.c_str());
        // What a user's answer does: the chooser goes away and says how it ended. The
        // selection settles once the chooser has read the folder, so answer once it has.
        g_object_ref(panel);
        // Captures by value and holds its own reference to the panel, because `saw` is already set
        // and the hook may be cleared before this runs.
        MainQueue::post([panel, choose, file] {
            if (choose) test::answerWhenChosen(GTK_FILE_CHOOSER(panel), file);
            gtk_native_dialog_hide(GTK_NATIVE_DIALOG(panel));
            // Hiding a native dialog from code emits no response, so the signal is sent by hand.
            g_signal_emit_by_name(panel, "response",
                                  choose ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
            g_object_unref(panel);
        });
    });
    ASSERT_TRUE(test::clickElement(*f.window->webView(), "#f"));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return saw; }));
    MainWindow::setPanelTestHook(nullptr);
    EXPECT_TRUE(multiple);
    // The input reports how the chooser ended, either way.
    std::string title;
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] {
            title = test::evaluate(*f.window->webView(), "document.title").value();
            return !title.empty();
        },
        30s));
    EXPECT_EQ(title, choose ? "notes.txt" : "(cancel)");
}

TEST(Panels, FileInputCancelledChoosesNothing) {
    chooseFile(false);
}

TEST(Panels, FileInputChosenFilesReachThePage) {
    chooseFile(true);
}

// The bridge's open panel on the desktop's chooser: its title, "Add", and each filter by its
// name and the files it lets through, whatever the case of their extension.
TEST(Panels, OpenPanelShowsItsTitleAndFilters) {
    Fixture f;
    f.window->showWindow();
    // Names only, none created on disk. "MODEL.GGUF" tests case, and "ggufs.zip" contains the
    // letters of the extension without having it.
    const std::vector<std::string> files = {"a.gguf", "MODEL.GGUF", "notes.txt", "ggufs.zip"};
    using Filters = std::vector<std::pair<std::string, std::vector<std::string>>>;
    const auto notes = nlohmann::json::parse(
        R"({"title": "Add Notes", "filter": {"name": "Notes", "patterns": ["*.TXT"]}})");
    struct Case {
        OpenPanel panel;
        const char* title;
        Filters filters;
    } cases[] = {
        {OpenPanel::documents(), "Add documents", {}},
        {OpenPanel::model(),
         "Add Model File",
         {{"GGUF models", {"a.gguf", "MODEL.GGUF"}}, {"All files", files}}},
        {*OpenPanel::fromPage(&notes),
         "Add Notes",
         {{"Notes", {"notes.txt"}}, {"All files", files}}},
    };
    auto panels = FilePanels::native();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        std::string title, accept;
        Filters filters;
        bool shownFirst = false;
        FilePanels::setShownHookForTesting([&](GtkFileChooserNative* panel) {
            title = gtk_native_dialog_get_title(GTK_NATIVE_DIALOG(panel));
            accept = gtk_file_chooser_native_get_accept_label(panel);
            GSList* list = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(panel));
            for (GSList* it = list; it; it = it->next) {
                auto* filter = GTK_FILE_FILTER(it->data);
                std::vector<std::string> passed;
                for (const auto& name : files) {
                    // The filter is asked directly, with `contains` declaring that the display
                    // name is the one field filled in.
                    GtkFileFilterInfo info{};
                    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
                    info.display_name = name.c_str();
                    if (gtk_file_filter_filter(filter, &info)) passed.push_back(name);
                }
                filters.emplace_back(gtk_file_filter_get_name(filter), passed);
            }
            // With no filters the list is null and this stays false; the check below is skipped
            // for that case.
            shownFirst = list && gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(panel)) == list->data;
            g_slist_free(list);
            g_object_ref(panel);
            // Answers from the main queue, once the hook has returned; the extra reference keeps
            // the panel alive until then.
            MainQueue::post([panel] {
                g_signal_emit_by_name(panel, "response", GTK_RESPONSE_CANCEL);
                g_object_unref(panel);
            });
        });
        // Empty until the callback runs, which tells "not answered yet" from the empty list that a
        // cancel delivers.
        std::optional<std::vector<std::string>> picked;
        panels->pickFiles(f.window->window(), c.panel,
                          [&](std::vector<std::string> paths) { picked = std::move(paths); });
        ASSERT_TRUE(test::runMainLoopUntil([&] { return picked.has_value(); }));
        FilePanels::setShownHookForTesting(nullptr);
        EXPECT_EQ(*picked, std::vector<std::string>{});
        EXPECT_EQ(title, c.title);
        EXPECT_EQ(accept, "Add");
        EXPECT_EQ(filters, c.filters);
        if (!c.filters.empty()) {
            EXPECT_TRUE(shownFirst) << "the first filter is the one shown";
        }
    }
}
