#pragma once
// Owning handles for GObject references and signal handlers, so that every ref taken and
// every handler connected is given back exactly once, whatever path leaves the scope.
#include <glib-object.h>

#include <utility>

namespace nimbal {

// Holds one reference to a GObject. Move-only: a copy would have to take a reference of its
// own, and making that explicit (retain) keeps ownership readable at the call site.
template <class T>
class GObjectPtr {
public:
    GObjectPtr() = default;
    ~GObjectPtr() { reset(); }
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
    GObjectPtr(GObjectPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }

    // Takes over a reference the caller already owns (a *_new() result, a (transfer full)
    // return).
    static GObjectPtr adopt(T* p) {
        GObjectPtr out;
        out.p_ = p;
        return out;
    }
    // Takes a reference of its own; a floating reference (a fresh widget) is sunk instead.
    static GObjectPtr retain(T* p) {
        GObjectPtr out;
        if (p) out.p_ = static_cast<T*>(g_object_ref_sink(p));
        return out;
    }

    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Gives the reference to the caller.
    T* release() { return std::exchange(p_, nullptr); }
    void reset() {
        if (auto* p = std::exchange(p_, nullptr)) g_object_unref(p);
    }

private:
    T* p_ = nullptr;
};

// One connected signal handler, disconnected when this goes. It watches its instance weakly,
// so an instance finalised first is simply forgotten rather than touched.
class SignalConnection {
public:
    SignalConnection() { g_weak_ref_init(&instance_, nullptr); }
    SignalConnection(gpointer instance, gulong id) : id_(id) {
        g_weak_ref_init(&instance_, instance);
    }
    ~SignalConnection() {
        disconnect();
        g_weak_ref_clear(&instance_);
    }
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;
    SignalConnection(SignalConnection&& other) noexcept : id_(std::exchange(other.id_, 0)) {
        gpointer p = g_weak_ref_get(&other.instance_);
        g_weak_ref_init(&instance_, p);
        g_weak_ref_set(&other.instance_, nullptr);
        if (p) g_object_unref(p);
    }
    SignalConnection& operator=(SignalConnection&& other) noexcept {
        if (this != &other) {
            disconnect();
            gpointer p = g_weak_ref_get(&other.instance_);
            g_weak_ref_set(&instance_, p);
            g_weak_ref_set(&other.instance_, nullptr);
            if (p) g_object_unref(p);
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }

    void disconnect() {
        if (id_ == 0) return;
        if (gpointer p = g_weak_ref_get(&instance_)) {
            if (g_signal_handler_is_connected(p, id_)) g_signal_handler_disconnect(p, id_);
            g_object_unref(p);
        }
        g_weak_ref_set(&instance_, nullptr);
        id_ = 0;
    }
    bool connected() const { return id_ != 0; }

private:
    GWeakRef instance_;
    gulong id_ = 0;
};

}  // namespace nimbal
