/*
 * Checks that menu selectors map to the web view's editing commands by exact spelling, then sends
 * some through a real window. Selecting and copying must bring the page's text to the desktop
 * clipboard, while quitting goes to the callback and closing goes to the window.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "StudioShell/Harness/WindowTestSupport.h"
#include "StudioShell/Menus/SystemActions.h"

namespace nimbal {
namespace {

using namespace std::chrono_literals;
using test::runMainLoopUntil;

std::optional<std::string> clipboardText() {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    // Null means the clipboard offers no text, which the optional keeps apart from an empty
    // string. Otherwise the caller owns the buffer, so it is copied before being freed.
    if (!text) return std::nullopt;
    std::string out = text;
    g_free(text);
    return out;
}

TEST(SystemActions, EditSelectorsNameTheWebViewsEditingCommands) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"undo:", "Undo"},
        {"redo:", "Redo"},
        {"cut:", "Cut"},
        {"copy:", "Copy"},
        {"paste:", "Paste"},
        {"pasteAsPlainText:", "PasteAsPlainText"},
        {"selectAll:", "SelectAll"},
        {"performClose:", std::nullopt},
        {"copy", std::nullopt},
    };
    for (const auto& [selector, command] : cases)
        EXPECT_EQ(SystemActions::editingCommand(selector), command) << selector;
}

TEST(SystemActions, SelectAllAndCopyReachThePageAndWindowCommandsTheWindow) {
    test::Gui gui;
    auto window = MainWindow::make(nullptr, gui.defaults(), gui.viewOptions());
    gtk_widget_show(GTK_WIDGET(window->window()));
    ASSERT_TRUE(test::loadHTMLAndWait(*window, "<body><p>shell copy check</p></body>"));
    int quits = 0;
    SystemActions actions(window->webView(), window->window(), [&] { ++quits; });

    actions.perform("selectAll:");
    actions.perform("copy:");
    // The copy finishes in its own time, so the clipboard is polled while the main loop runs.
    EXPECT_TRUE(runMainLoopUntil([] { return clipboardText() == "shell copy check"; }, 10s))
        << clipboardText().value_or("(nothing)");

    actions.perform("terminate:");
    EXPECT_EQ(quits, 1);
    actions.perform("performClose:");
    EXPECT_TRUE(runMainLoopUntil([&] { return !window->isVisible(); }, 20s));
    // Closing must not count as quitting: the 1 is still the one from terminate.
    EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace nimbal
