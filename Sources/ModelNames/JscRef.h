#pragma once
// Owns one reference to a JavaScriptCore GLib object (a context or a value) and drops it
// when it goes, so no JSC object outlives the ModelNames that made it.
#include <jsc/jsc.h>

#include <utility>

namespace nimbal {

template <class T>
class JscRef {
public:
    JscRef() = default;
    // Takes over a reference the caller already owns (a "transfer full" return).
    explicit JscRef(T* adopted) : p_(adopted) {}
    ~JscRef() { reset(); }
    JscRef(const JscRef&) = delete;
    JscRef& operator=(const JscRef&) = delete;
    JscRef(JscRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    JscRef& operator=(JscRef&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }

    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() {
        if (p_) g_object_unref(std::exchange(p_, nullptr));
    }

private:
    T* p_ = nullptr;
};

}  // namespace nimbal
