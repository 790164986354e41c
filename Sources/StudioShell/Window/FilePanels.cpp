/*
 * Shows GTK's native open and save choosers without blocking and hands the chosen paths to a
 * callback. Both panel methods build a chooser, then pass it to run() with a closure that reads
 * the result out of it. From there run() looks after the chooser: it shows it, calls the closure
 * on the response and then drops the reference. A hook shared by the whole process lets tests
 * reach a panel.
 */
#include "StudioShell/Window/FilePanels.h"

#include <utility>

#include "StudioShell/platform/MainQueue.h"

namespace nimbal {

namespace {

std::function<void(GtkFileChooserNative*)>& shownHook() {
    static std::function<void(GtkFileChooserNative*)> hook;
    return hook;
}

// GTK matches patterns by case here: "*.gguf" becomes "*.[gG][gG][uU][fF]", so MODEL.GGUF
// shows too.
std::string anyCase(const std::string& pattern) {
    std::string out;
    for (char c : pattern) {
        const char lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
        // Characters without case, such as '*', '.' and digits, are copied as they are; so are
        // bytes outside ASCII, which the g_ascii functions leave alone.
        if (lower == upper) {
            out += c;
        } else {
            out += '[';
            out += lower;
            out += upper;
            out += ']';
        }
    }
    return out;
}

// Lives as long as the panel's "response" handler; the panel is unreffed when it answers.
struct Pending {
    std::function<void(GtkFileChooser*, bool accepted)> finish;
};

void run(GtkFileChooserNative* chooser, GtkWindow* parent,
         std::function<void(GtkFileChooser*, bool)> finish) {
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), parent != nullptr);
    // The closures read plain file names, which a remote file may not have.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
            auto* pending = static_cast<Pending*>(data);
            // Taken out first: a second response (there should be none) finds nothing to call.
            auto finish = std::exchange(pending->finish, nullptr);
            // Every response but accept, such as cancelling or closing the panel, still runs the
            // callback, with accepted false.
            if (finish) finish(GTK_FILE_CHOOSER(dialog), response == GTK_RESPONSE_ACCEPT);
            // Comes after `finish`, which still reads the chooser; this is the reference that
            // creating it gave.
            g_object_unref(dialog);
        }),
        new Pending{std::move(finish)},
        +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    if (!shownHook()) return;
    // The panel may be answered and released before the posted task runs, so the task holds a
    // reference of its own.
    g_object_ref(chooser);
    MainQueue::post([chooser] {
        // Checked again, because the hook may have been cleared since the post.
        if (shownHook()) shownHook()(chooser);
        g_object_unref(chooser);
    });
}

class NativeFilePanels : public FilePanels {
public:
    void pickFiles(GtkWindow* parent, const OpenPanel& panel, Picked done) override {
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            panel.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, "Add", nullptr);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), TRUE);
        for (const OpenPanel::Filter& f : panel.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();  // floating: the chooser takes it
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const std::string& pattern : f.patterns)
                gtk_file_filter_add_pattern(filter, anyCase(pattern).c_str());
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
            // The first filter is the one selected when the panel opens; `f` refers to the element
            // itself, so comparing addresses finds it.
            if (&f == &panel.filters.front())
                gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(chooser), filter);
        }
        run(chooser, parent, [done = std::move(done)](GtkFileChooser* panel, bool accepted) {
            std::vector<std::string> paths;
            if (accepted) {
                GSList* files = gtk_file_chooser_get_filenames(panel);
                for (GSList* it = files; it; it = it->next)
                    if (it->data) paths.emplace_back(static_cast<const char*>(it->data));
                // The list and its strings belong to the caller, and `paths` holds copies.
                g_slist_free_full(files, g_free);
            }
            done(std::move(paths));
        });
    }

    void chooseSavePath(GtkWindow* parent, const std::string& proposedName, Chosen done) override {
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), proposedName.c_str());
        gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), TRUE);
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
        run(chooser, parent, [done = std::move(done)](GtkFileChooser* panel, bool accepted) {
            std::optional<std::string> path;
            if (accepted) {
                // Null when the choice has no local path: `path` then stays absent, as after a
                // cancel.
                if (char* name = gtk_file_chooser_get_filename(panel)) {
                    path = name;
                    g_free(name);
                }
            }
            done(std::move(path));
        });
    }
};

}  // namespace

void FilePanels::setShownHookForTesting(std::function<void(GtkFileChooserNative*)> hook) {
    shownHook() = std::move(hook);
}

std::shared_ptr<FilePanels> FilePanels::native() {
    return std::make_shared<NativeFilePanels>();
}

}  // namespace nimbal
