/*
 * Keeps a result or an error in one variant and tells them apart by position, so T and E may even
 * be the same type. A function returns either a plain T or unexpected(error), and both convert
 * implicitly; the caller tests the object before it reads value() or error().
 */
#pragma once
// A value or an error, for operations whose failure the caller must look at.
#include <cassert>
#include <utility>
#include <variant>

namespace nimbal {

template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return {std::forward<E>(e)};
}

template <class T, class E>
class Expected {
public:
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Expected(Unexpected<E> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

    bool hasValue() const { return v_.index() == 0; }
    explicit operator bool() const { return hasValue(); }

    T& value() & {
        assert(hasValue());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(hasValue());
        return std::get<0>(v_);
    }
    // Chosen for an rvalue, as in std::move(x).value(): the content is moved out instead of
    // copied.
    T&& value() && {
        assert(hasValue());
        return std::get<0>(std::move(v_));
    }
    const E& error() const {
        assert(!hasValue());
        return std::get<1>(v_);
    }

    // Goes through value(), so the access needs a held value just as value() does.
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    bool operator==(const Expected&) const = default;

private:
    std::variant<T, E> v_;
};

}  // namespace nimbal
