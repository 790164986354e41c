/*
 * Compiles content rule lists in the engine's on-disk filter store and hands them out as opaque
 * shared values. The result arrives later through the callback, either as a list or as an error
 * text; filterOf then gets the engine's own filter back out of such a value.
 */
#include "WebEngine/WebKitRules.h"

#include <memory>

#include "GLibBase/GObjectPtr.h"

namespace nimbal {

namespace {

// A compiled list is a boxed value with its own reference count, not a GObject.
class CompiledRules final : public StudioWebView::ContentRules {
public:
    // Takes over the caller's reference without adding one; the destructor gives it back. A copy
    // would give it back twice, hence no copying.
    explicit CompiledRules(WebKitUserContentFilter* filter) : filter_(filter) {}
    ~CompiledRules() override { webkit_user_content_filter_unref(filter_); }
    CompiledRules(const CompiledRules&) = delete;
    CompiledRules& operator=(const CompiledRules&) = delete;
    WebKitUserContentFilter* filter() const { return filter_; }

private:
    WebKitUserContentFilter* filter_;
};

}  // namespace

void compileRules(const std::filesystem::path& storeDir, const std::string& identifier,
                  const std::string& source, StudioWebView::RulesCallback done) {
    auto store = GObjectPtr<WebKitUserContentFilterStore>::adopt(
        webkit_user_content_filter_store_new(storeDir.c_str()));
    // Copies the text, so `source` may go away while the compilation is still running.
    GBytes* bytes = g_bytes_new(source.data(), source.size());
    // The call keeps the store until it completes.
    webkit_user_content_filter_store_save(
        store.get(), identifier.c_str(), bytes, nullptr,
        +[](GObject* object, GAsyncResult* result, gpointer data) {
            // The callback travels through C as a bare pointer; owning it here frees it on both
            // the failing and the succeeding path.
            std::unique_ptr<StudioWebView::RulesCallback> done(
                static_cast<StudioWebView::RulesCallback*>(data));
            GError* error = nullptr;
            WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
                WEBKIT_USER_CONTENT_FILTER_STORE(object), result, &error);
            if (!filter) {
                std::string description =
                    error && error->message[0] ? error->message : "unknown error";
                g_clear_error(&error);
                (*done)(unexpected(std::move(description)));
                return;
            }
            (*done)(StudioWebView::RulesPtr(std::make_shared<CompiledRules>(filter)));
        },
        new StudioWebView::RulesCallback(std::move(done)));
    g_bytes_unref(bytes);
}

// The filter is borrowed and lives as long as `rules` does. An empty pointer, or rules of another
// class, fail the cast and give null.
WebKitUserContentFilter* filterOf(const StudioWebView::RulesPtr& rules) {
    const auto* compiled = dynamic_cast<const CompiledRules*>(rules.get());
    return compiled ? compiled->filter() : nullptr;
}

}  // namespace nimbal
