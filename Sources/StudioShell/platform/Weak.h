#pragma once
// The one way a callback holds its owner: weakly. `weakly(owner, f)` makes a callable
// that calls f(owner&, args...) while the owner lives and does nothing afterwards;
// `weaklyOr(owner, fallback, f)` answers `fallback` once the owner is gone.
#include <memory>
#include <utility>

namespace nimbal {

template <class T, class F>
auto weakly(const std::shared_ptr<T>& owner, F f) {
    return [w = std::weak_ptr<T>(owner), f = std::move(f)](auto&&... args) mutable {
        if (auto strong = w.lock()) f(*strong, std::forward<decltype(args)>(args)...);
    };
}

template <class T, class R, class F>
auto weaklyOr(const std::shared_ptr<T>& owner, R fallback, F f) {
    return [w = std::weak_ptr<T>(owner), fallback = std::move(fallback),
            f = std::move(f)](auto&&... args) mutable -> R {
        if (auto strong = w.lock()) return f(*strong, std::forward<decltype(args)>(args)...);
        return fallback;
    };
}

}  // namespace nimbal
