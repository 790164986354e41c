#include "ModelNames/ModelNames.h"

#include <jsc/jsc.h>

#include <nlohmann/json.hpp>

#include "GLibBase/GObjectPtr.h"
#include "GLibBase/MainThread.h"
#include "ShellPolicy/Text.h"

namespace nimbal {

namespace {

bool endsWithGgufIgnoringCase(const std::string& s) {
    static constexpr char kSuffix[] = ".gguf";
    constexpr std::size_t n = sizeof(kSuffix) - 1;
    if (s.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[s.size() - n + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kSuffix[i]) return false;
    }
    return true;
}

// Owns one GBytes.
struct BytesRef {
    explicit BytesRef(GBytes* bytes) : p(bytes) {}
    ~BytesRef() {
        if (p) g_bytes_unref(p);
    }
    BytesRef(const BytesRef&) = delete;
    BytesRef& operator=(const BytesRef&) = delete;
    GBytes* p;
};

// Owns one g_malloc'd string.
struct CharsRef {
    explicit CharsRef(char* chars) : p(chars) {}
    ~CharsRef() { g_free(p); }
    CharsRef(const CharsRef&) = delete;
    CharsRef& operator=(const CharsRef&) = delete;
    char* p;
};

// Every context is made in one virtual machine that lives as long as the process. A JSC
// virtual machine belongs to the thread that made it, and naming runs on the main thread
// only. It is never released: tearing the VM down runs code built without RTTI through
// our sanitizer-instrumented standard library, which reports a false type mismatch.
JSCVirtualMachine* mainThreadMachine() {
    static JSCVirtualMachine* const machine = jsc_virtual_machine_new();
    return machine;
}

GObjectPtr<JSCValue> newString(JSCContext* context, const std::string& text) {
    BytesRef bytes{g_bytes_new(text.data(), text.size())};
    return GObjectPtr<JSCValue>::adopt(jsc_value_new_string_from_bytes(context, bytes.p));
}

}  // namespace

// The script's context and its naming function, kept for the life of the instance.
// The function value is declared last so it is released before its context.
struct ModelNames::Engine {
    GObjectPtr<JSCContext> context;
    GObjectPtr<JSCValue> fn;
    // Names a JSON list of [name, quant or null] pairs, answering a JSON list of names (null
    // where the script gave no usable answer); absent if it could not be made.
    GObjectPtr<JSCValue> many;
};

namespace {

// The script's rule over a list, as one call; a throw for one name leaves the others named.
constexpr char kManyScript[] = R"((function (list) {
    return JSON.stringify(JSON.parse(list).map(function (p) {
        try {
            var s = shortModelName(p[0], p[1] === null ? {} : { quant: p[1] });
            return typeof s === 'string' && s !== '' ? s : null;
        } catch (e) {
            return null;
        }
    }));
}))";

}  // namespace

ModelNames::ModelNames(std::optional<std::filesystem::path> script) : script_(std::move(script)) {
    assertMainThread();
}

ModelNames::~ModelNames() {
    assertMainThread();
}

bool ModelNames::usesPageCode() {
    assertMainThread();
    return engine() != nullptr;
}

const ModelNames::Engine* ModelNames::engine() {
    if (engineComputed_) return engine_.get();
    engineComputed_ = true;
    if (!script_) return nullptr;

    std::error_code ec;
    const std::filesystem::path path = std::filesystem::absolute(*script_, ec);
    if (ec) return nullptr;
    char* raw = nullptr;
    gsize rawLength = 0;
    if (!g_file_get_contents(path.c_str(), &raw, &rawLength, nullptr)) return nullptr;
    CharsRef text{raw};
    // The script is read as UTF-8 text; bytes that are not are an unreadable file, not code
    // for JavaScriptCore to patch up.
    if (!Text::isValidUtf8(std::string_view(raw, rawLength))) return nullptr;
    CharsRef uri{g_filename_to_uri(path.c_str(), nullptr, nullptr)};

    auto e = std::make_unique<Engine>();
    e->context =
        GObjectPtr<JSCContext>::adopt(jsc_context_new_with_virtual_machine(mainThreadMachine()));
    auto ignored = GObjectPtr<JSCValue>::adopt(jsc_context_evaluate_with_source_uri(
        e->context.get(), text.p, static_cast<gssize>(rawLength), uri.p ? uri.p : "", 1));
    if (jsc_context_get_exception(e->context.get())) return nullptr;

    e->fn = GObjectPtr<JSCValue>::adopt(jsc_context_get_value(e->context.get(), "shortModelName"));
    if (!e->fn || !jsc_value_is_object(e->fn.get())) return nullptr;
    e->many = GObjectPtr<JSCValue>::adopt(
        jsc_context_evaluate(e->context.get(), kManyScript, sizeof(kManyScript) - 1));
    if (jsc_context_get_exception(e->context.get()) || !e->many ||
        !jsc_value_is_function(e->many.get())) {
        jsc_context_clear_exception(e->context.get());
        e->many.reset();
    }
    engine_ = std::move(e);
    return engine_.get();
}

std::optional<std::string> ModelNames::callScript(const Engine& e, const std::string& name,
                                                  const std::optional<std::string>& quant) const {
    JSCContext* context = e.context.get();
    auto nameValue = newString(context, name);
    auto options = GObjectPtr<JSCValue>::adopt(jsc_value_new_object(context, nullptr, nullptr));
    if (quant) {
        auto quantValue = newString(context, *quant);
        jsc_value_object_set_property(options.get(), "quant", quantValue.get());
    }
    JSCValue* args[] = {nameValue.get(), options.get()};
    auto result = GObjectPtr<JSCValue>::adopt(jsc_value_function_callv(e.fn.get(), 2, args));

    std::optional<std::string> answer;
    if (result && !jsc_context_get_exception(context) && jsc_value_is_string(result.get())) {
        BytesRef bytes{jsc_value_to_string_as_bytes(result.get())};
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.p, &size));
        if (data && size > 0) answer = std::string(data, size);
    }
    // A throw for one name must not make every later name look failed.
    jsc_context_clear_exception(context);
    return answer;
}

std::string ModelNames::shortName(const std::string& name,
                                  const std::optional<std::string>& quant) {
    assertMainThread();
    std::string key = name;
    key += '\x01';
    key += quant.value_or("");
    if (auto hit = cache_.find(key); hit != cache_.end()) return hit->second;

    std::string result;
    const Engine* e = engine();
    std::optional<std::string> fromScript = e ? callScript(*e, name, quant) : std::nullopt;
    result = fromScript ? std::move(*fromScript) : fallback(name);

    if (cache_.size() > kCacheLimit) cache_.clear();
    cache_.emplace(std::move(key), result);
    return result;
}

std::vector<std::string> ModelNames::shortNames(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& models) {
    assertMainThread();
    std::vector<std::string> out;
    out.reserve(models.size());
    const Engine* e = engine();
    std::optional<nlohmann::json> answers;
    if (e && e->many && !models.empty()) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& [name, quant] : models)
            list.push_back({name, quant ? nlohmann::json(*quant) : nlohmann::json()});
        const std::string text =
            list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        JSCContext* context = e->context.get();
        auto arg = newString(context, text);
        JSCValue* args[] = {arg.get()};
        auto result = GObjectPtr<JSCValue>::adopt(jsc_value_function_callv(e->many.get(), 1, args));
        if (result && !jsc_context_get_exception(context) && jsc_value_is_string(result.get())) {
            BytesRef bytes{jsc_value_to_string_as_bytes(result.get())};
            gsize size = 0;
            const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.p, &size));
            auto parsed = nlohmann::json::parse(data, data + size, nullptr, false);
            if (parsed.is_array() && parsed.size() == models.size()) answers = std::move(parsed);
        }
        jsc_context_clear_exception(context);
    }
    for (std::size_t i = 0; i < models.size(); ++i) {
        const auto& [name, quant] = models[i];
        if (!answers)
            out.push_back(shortName(name, quant));
        else if ((*answers)[i].is_string())
            out.push_back((*answers)[i].get<std::string>());
        else
            out.push_back(fallback(name));
    }
    return out;
}

std::string ModelNames::fallback(const std::string& name) {
    std::string piece;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t slash = name.find('/', start);
        if (slash == std::string::npos) slash = name.size();
        if (slash > start) piece = name.substr(start, slash - start);
        start = slash + 1;
    }
    if (piece.empty()) piece = name;

    if (endsWithGgufIgnoringCase(piece)) piece.resize(piece.size() - 5);
    if (auto colon = piece.rfind(':');
        colon != std::string::npos && piece.compare(colon + 1, std::string::npos, "latest") == 0) {
        piece.resize(colon);
    }
    std::string trimmed = Text::trimWhitespace(piece);
    return trimmed.empty() ? name : trimmed;
}

}  // namespace nimbal
