#pragma once
// Short display names for models. The page ships its own naming script; running the same
// code here keeps the status menu and the page in agreement. When the script is missing or
// gives no usable answer, a built-in rule shortens the name instead. Main thread only.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nimbal {

class ModelNames {
public:
    // `script` is the page's "public/model-name.js", absent when there is no application root.
    // Nothing is read or evaluated until the first use.
    explicit ModelNames(std::optional<std::filesystem::path> script);
    ~ModelNames();
    ModelNames(const ModelNames&) = delete;
    ModelNames& operator=(const ModelNames&) = delete;

    // Whether the page's script is in use; the first call loads it.
    bool usesPageCode();
    // The short name of `name` with its quantisation label; cached per (name, quant).
    std::string shortName(const std::string& name, const std::optional<std::string>& quant);
    // The short names of many (name, quant) pairs, in their order, as shortName gives each:
    // one call into the script for the whole list, where a call per name costs microseconds
    // (ten thousand files took tens of milliseconds). They are not cached.
    std::vector<std::string> shortNames(
        const std::vector<std::pair<std::string, std::optional<std::string>>>& models);
    // The built-in rule: the last path piece without ".gguf" and without a ":latest" tag.
    static std::string fallback(const std::string& name);

    // The cache is emptied whole once it holds more than this many entries.
    static constexpr std::size_t kCacheLimit = 512;

private:
    struct Engine;
    const Engine* engine();
    std::optional<std::string> callScript(const Engine& e, const std::string& name,
                                          const std::optional<std::string>& quant) const;

    std::optional<std::filesystem::path> script_;
    std::unordered_map<std::string, std::string> cache_;
    bool engineComputed_ = false;
    std::unique_ptr<Engine> engine_;
};

}  // namespace nimbal
