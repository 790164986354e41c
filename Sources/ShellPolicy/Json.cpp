/*
 * Turns JSON text into typed fields without coercion: a number is not read as a string, nor a
 * string as a boolean. The free functions test one value each, and StrictReader strings them
 * together over one object. Its state is the first failure: once error_ is set, later reads do
 * nothing, so a record's decode can list its reads in a row and check once, through finish().
 */
#include "ShellPolicy/Json.h"

#include <cmath>
#include <limits>

namespace nimbal::Json {

using nlohmann::json;

std::optional<bool> asBool(const json& value) {
    if (!value.is_boolean()) return std::nullopt;
    return value.get<bool>();
}

std::optional<std::string> asString(const json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

std::optional<std::int64_t> asInt64(const json& value) {
    // nlohmann keeps three number kinds: signed, unsigned (above INT64_MAX or positive
    // literals) and float (any literal with a fraction or exponent, or too big for uint64).
    switch (value.type()) {
        case json::value_t::number_integer:
            return value.get<std::int64_t>();
        case json::value_t::number_unsigned: {
            auto u = value.get<std::uint64_t>();
            // The comparison is made unsigned, before the cast: 2^63 is refused here instead of
            // turning negative.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return std::nullopt;
            }
            return static_cast<std::int64_t>(u);
        }
        case json::value_t::number_float: {
            double d = value.get<double>();
            // Integer literals beyond 64 bits also arrive here, rounded: -9223372036854775809
            // becomes exactly -2^63. So both ends are open; a float at ±2^63 may not fit.
            constexpr double limit = 9223372036854775808.0;
            // The test for a finite value and the range test must come before the cast, because
            // converting an out-of-range double to an integer is undefined. 1e3 passes as 1000,
            // 2.5 fails on its fraction.
            if (!std::isfinite(d) || std::trunc(d) != d || d <= -limit || d >= limit) {
                return std::nullopt;
            }
            return static_cast<std::int64_t>(d);
        }
        default:
            return std::nullopt;
    }
}

// Integers above 2^53 may be rounded to the nearest double; that is accepted here, whereas asInt64
// keeps them exact.
std::optional<double> asDouble(const json& value) {
    switch (value.type()) {
        case json::value_t::number_integer:
            return static_cast<double>(value.get<std::int64_t>());
        case json::value_t::number_unsigned:
            return static_cast<double>(value.get<std::uint64_t>());
        case json::value_t::number_float:
            return value.get<double>();
        default:
            return std::nullopt;
    }
}

const json* member(const json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string describe(const json& value) {
    switch (value.type()) {
        case json::value_t::object:
            return "an object";
        case json::value_t::array:
            return "an array";
        case json::value_t::null:
            return "null";
        default:
            break;
    }
    // The replace handler matters: with the default one, a string holding invalid UTF-8 would make
    // dump throw while an error is being reported.
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    constexpr std::size_t maxLength = 40;
    if (text.size() > maxLength) text = text.substr(0, maxLength) + "...";
    return text;
}

// Keeps a pointer to the value, not a copy, so the JSON must outlive the reader. For a non-object
// the pointer stays null and the error is set at once, which turns the reads that follow into
// no-ops.
StrictReader::StrictReader(const json& value, std::string_view record) : record_(record) {
    if (value.is_object()) {
        object_ = &value;
    } else {
        error_ = DecodeError{record_ + ": expected an object, got " + describe(value)};
    }
}

const json* StrictReader::present(std::string_view name) const {
    if (error_ || !object_) return nullptr;
    return member(*object_, name);
}

// Overwrites error_ without looking, so callers check first that no failure is recorded.
void StrictReader::missing(std::string_view name) {
    error_ = DecodeError{record_ + ": member \"" + std::string(name) + "\" is missing or null"};
}

void StrictReader::fail(std::string_view name, const std::string& why) {
    // The first failure wins; later ones would hide the member that really stopped the decoding.
    if (error_) return;
    error_ = DecodeError{record_ + ": member \"" + std::string(name) + "\": " + why};
}

// The shared path of the scalar reads: an absent member leaves the field as it was and is no
// error, while a present one of the wrong type is recorded through fail().
template <class T>
void StrictReader::readOptional(std::string_view name, std::optional<T>& out,
                                std::optional<T> (*as)(const json&), const char* expected) {
    const json* v = present(name);
    if (!v) return;
    auto read = as(*v);
    if (!read) return fail(name, std::string("expected ") + expected + ", got " + describe(*v));
    out = std::move(read);
}

void StrictReader::required(std::string_view name, bool& out) {
    if (error_) return;
    // Read into a local optional so the two empty outcomes can be told apart: error_ set means a
    // wrong type, no error and no value means the member is absent.
    std::optional<bool> read;
    readOptional(name, read, &asBool, "a boolean");
    if (error_) return;
    if (!read) return missing(name);
    out = *read;
}

void StrictReader::required(std::string_view name, std::string& out) {
    if (error_) return;
    std::optional<std::string> read;
    readOptional(name, read, &asString, "a string");
    if (error_) return;
    if (!read) return missing(name);
    out = std::move(*read);
}

void StrictReader::optional(std::string_view name, std::optional<bool>& out) {
    readOptional(name, out, &asBool, "a boolean");
}

void StrictReader::optional(std::string_view name, std::optional<std::string>& out) {
    readOptional(name, out, &asString, "a string");
}

void StrictReader::optional(std::string_view name, std::optional<std::int64_t>& out) {
    readOptional(name, out, &asInt64, "an integer (whole, 64-bit)");
}

void StrictReader::optional(std::string_view name, std::optional<double>& out) {
    readOptional(name, out, &asDouble, "a number");
}

// nlohmann reports syntax errors by throwing; the exception is caught here and handed on as a
// value.
Decoded<json> parse(std::string_view text) {
    try {
        return json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        return unexpected(DecodeError{std::string("not valid JSON: ") + e.what()});
    }
}

}  // namespace nimbal::Json
