/*
 * Wraps the engine's script dialogs and file chooser requests so the shell can answer them after
 * the engine's signal has returned. Each wrapper holds its own reference to the engine's object
 * and takes one answer, the first; later ones do nothing. Destroying a wrapper that was never
 * answered answers it as cancelled, so dropping the last shared pointer is enough to let the page
 * go on.
 */
#include "WebEngine/WebKitDialogs.h"

#include <utility>

#include "GLibBase/GObjectPtr.h"

namespace nimbal {

namespace {

class EngineScriptDialog final : public StudioWebView::ScriptDialog {
public:
    explicit EngineScriptDialog(WebKitScriptDialog* dialog)
        : dialog_(webkit_script_dialog_ref(dialog)) {}
    // After answer(true, "x") this call returns at its first line and just the reference is
    // dropped; without an earlier answer it declines and closes the dialog.
    ~EngineScriptDialog() override {
        answer(false, {});
        webkit_script_dialog_unref(dialog_);
    }

    Kind kind() const override {
        switch (webkit_script_dialog_get_dialog_type(dialog_)) {
            case WEBKIT_SCRIPT_DIALOG_CONFIRM:
                return Kind::confirm;
            case WEBKIT_SCRIPT_DIALOG_PROMPT:
                return Kind::prompt;
            case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
                return Kind::leavePage;
            default:
                return Kind::alert;
        }
    }
    std::string message() const override {
        const char* text = webkit_script_dialog_get_message(dialog_);
        return text ? text : "";
    }
    std::string defaultText() const override {
        // The engine's getter below may be called on prompt dialogs only.
        if (kind() != Kind::prompt) return {};
        const char* text = webkit_script_dialog_prompt_get_default_text(dialog_);
        return text ? text : "";
    }
    // For leavePage, ok means leaving and false means staying on the page. The close at the end is
    // what resumes the page's script, so every kind reaches it, alerts included.
    void answer(bool ok, const std::string& text) override {
        if (std::exchange(answered_, true)) return;
        switch (kind()) {
            case Kind::confirm:
            case Kind::leavePage:
                webkit_script_dialog_confirm_set_confirmed(dialog_, ok);
                break;
            case Kind::prompt:
                // Not setting a text on "Cancel" is what makes the page's prompt() null.
                if (ok) webkit_script_dialog_prompt_set_text(dialog_, text.c_str());
                break;
            case Kind::alert:
                break;
        }
        webkit_script_dialog_close(dialog_);
    }

private:
    WebKitScriptDialog* dialog_;
    bool answered_ = false;
};

class EngineFileRequest final : public StudioWebView::FileRequest {
public:
    explicit EngineFileRequest(WebKitFileChooserRequest* request)
        : request_(GObjectPtr<WebKitFileChooserRequest>::retain(request)) {}
    ~EngineFileRequest() override { choose({}); }

    bool multiple() const override {
        return webkit_file_chooser_request_get_select_multiple(request_.get());
    }
    // Borrowed from the request, so it must not be used after this object is gone; null when the
    // page names no types.
    GtkFileFilter* filter() const override {
        return webkit_file_chooser_request_get_mime_types_filter(request_.get());
    }
    void choose(const std::vector<std::string>& paths) override {
        if (std::exchange(answered_, true)) return;
        if (paths.empty()) {
            webkit_file_chooser_request_cancel(request_.get());
            return;
        }
        // A null-terminated array: two paths give three pointers. They point into `paths`, which
        // outlives the call.
        std::vector<const gchar*> list;
        for (const auto& path : paths) list.push_back(path.c_str());
        list.push_back(nullptr);
        webkit_file_chooser_request_select_files(request_.get(), list.data());
    }

private:
    GObjectPtr<WebKitFileChooserRequest> request_;
    bool answered_ = false;
};

}  // namespace

std::shared_ptr<StudioWebView::ScriptDialog> scriptDialogOf(WebKitScriptDialog* dialog) {
    return std::make_shared<EngineScriptDialog>(dialog);
}

std::shared_ptr<StudioWebView::FileRequest> fileRequestOf(WebKitFileChooserRequest* request) {
    return std::make_shared<EngineFileRequest>(request);
}

}  // namespace nimbal
