/*
 * Reads a bundle's Info.json at construction and answers lookups from that copy. The main bundle
 * is made on the first call to main() and kept in a process-wide, mutex-guarded record, where a
 * test override can take its place.
 */
#include "StudioShell/Bundle/Bundle.h"

#include <deque>
#include <mutex>

#include "StudioShell/platform/ReadWholeFile.h"

namespace nimbal {
namespace fs = std::filesystem;

namespace {

nlohmann::json readInfo(const fs::path& file) {
    auto text = readWholeFile(file);
    // Missing, unparsable and non-object files all become null, the one state info() has to test
    // for.
    if (!text) return nullptr;
    nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return nullptr;
    return parsed;
}

fs::path executableFolder() {
    std::error_code ec;
    fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (ec) return fs::current_path(ec);
    return exe.parent_path();
}

struct MainBundles {
    std::mutex lock;
    // Every bundle ever answered stays alive, so earlier references never dangle.
    std::deque<Bundle> all;
    // Both point into `all`; a deque's emplace_back leaves existing elements where they are, so
    // they stay valid as it grows.
    const Bundle* current = nullptr;
    const Bundle* real = nullptr;
};

MainBundles& mainBundles() {
    static MainBundles m;
    return m;
}

}  // namespace

// Relies on root_ being declared before info_, as the file is read through the already initialized
// root_.
Bundle::Bundle(fs::path root) : root_(std::move(root)), info_(readInfo(root_ / "Info.json")) {}

const Bundle& Bundle::main() {
    MainBundles& m = mainBundles();
    std::lock_guard<std::mutex> g(m.lock);
    if (!m.current) {
        // `real` outlives overrides, so restoring it does not read Info.json again.
        if (!m.real) m.real = &m.all.emplace_back(executableFolder());
        m.current = m.real;
    }
    return *m.current;
}

void Bundle::overrideMain(std::optional<fs::path> root) {
    MainBundles& m = mainBundles();
    std::lock_guard<std::mutex> g(m.lock);
    // Null sends the next main() call back to the real bundle.
    m.current = root ? &m.all.emplace_back(std::move(*root)) : nullptr;
}

std::optional<fs::path> Bundle::resources() const {
    std::error_code ec;
    fs::path dir = root_ / "Resources";
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    return dir;
}

std::string Bundle::applicationId() {
    return main().identifier().value_or(kBuiltInBundleId);
}

std::optional<std::string> Bundle::identifier() const {
    auto id = infoString("CFBundleIdentifier");
    // An empty identifier counts as absent, which lets applicationId() fall back to the built-in
    // one.
    if (!id || id->empty()) return std::nullopt;
    return id;
}

std::optional<std::string> Bundle::infoString(const std::string& key) const {
    auto value = info(key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<nlohmann::json> Bundle::info(const std::string& key) const {
    if (!info_.is_object()) return std::nullopt;
    auto it = info_.find(key);
    if (it == info_.end()) return std::nullopt;
    return *it;
}

}  // namespace nimbal
