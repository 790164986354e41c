#pragma once
// The reading rules every backend record shares: member names as they stand, unknown members
// ignored, null read as absent, exact typing of numbers, booleans and strings.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ShellPolicy/Expected.h"

namespace nimbal {

struct DecodeError {
    std::string reason;
    bool operator==(const DecodeError&) const = default;
};

template <class T>
using Decoded = Expected<T, DecodeError>;

namespace Json {

// One JSON value read as a field type; nullopt when the value has another type. An integer
// must have no fractional part and fit 64 bits; a double takes any number.
std::optional<bool> asBool(const nlohmann::json& value);
std::optional<std::string> asString(const nlohmann::json& value);
std::optional<std::int64_t> asInt64(const nlohmann::json& value);
std::optional<double> asDouble(const nlohmann::json& value);

// The member's value, or nullptr when it is missing or null (both read as absent).
const nlohmann::json* member(const nlohmann::json& object, std::string_view name);

// A short description of a JSON value for error reasons, cut to a readable length.
std::string describe(const nlohmann::json& value);

// Strict reading of one object: every read records the first failure and leaves its field
// alone; finish() turns the record into a value or that failure, never a partial record.
class StrictReader {
public:
    StrictReader(const nlohmann::json& value, std::string_view record);

    void required(std::string_view name, bool& out);
    void required(std::string_view name, std::string& out);
    void optional(std::string_view name, std::optional<bool>& out);
    void optional(std::string_view name, std::optional<std::string>& out);
    void optional(std::string_view name, std::optional<std::int64_t>& out);
    void optional(std::string_view name, std::optional<double>& out);

    template <class T>
    void optionalRecord(std::string_view name, std::optional<T>& out) {
        const nlohmann::json* v = present(name);
        if (!v) return;
        auto decoded = T::decode(*v);
        if (!decoded) return fail(name, decoded.error().reason);
        out = std::move(decoded).value();
    }

    template <class T>
    void requiredArray(std::string_view name, std::vector<T>& out) {
        const nlohmann::json* v = present(name);
        if (!v) {
            if (!error_ && object_) missing(name);
            return;
        }
        if (!v->is_array()) return fail(name, "expected an array, got " + describe(*v));
        std::vector<T> items;
        items.reserve(v->size());
        for (std::size_t i = 0; i < v->size(); ++i) {
            auto decoded = T::decode((*v)[i]);
            if (!decoded) {
                return fail(name, "element " + std::to_string(i) + ": " + decoded.error().reason);
            }
            items.push_back(std::move(decoded).value());
        }
        out = std::move(items);
    }

    bool ok() const { return !error_.has_value(); }

    template <class T>
    Decoded<T> finish(T value) const {
        if (error_) return unexpected(*error_);
        return value;
    }

private:
    // The member when the reader is still good and the member is neither missing nor null.
    const nlohmann::json* present(std::string_view name) const;
    void missing(std::string_view name);
    void fail(std::string_view name, const std::string& why);
    template <class T>
    void readOptional(std::string_view name, std::optional<T>& out,
                      std::optional<T> (*as)(const nlohmann::json&), const char* expected);

    const nlohmann::json* object_ = nullptr;
    std::string record_;
    std::optional<DecodeError> error_;
};

// Parses JSON text; a syntax error (or invalid UTF-8) becomes a DecodeError.
Decoded<nlohmann::json> parse(std::string_view text);

}  // namespace Json

// Parses text, then decodes it as T; either step's failure is a DecodeError.
template <class T>
Decoded<T> decodeJsonText(std::string_view text) {
    auto json = Json::parse(text);
    if (!json) return unexpected(json.error());
    return T::decode(json.value());
}

}  // namespace nimbal
