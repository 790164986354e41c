/*
 * Publishes a tray item on a D-Bus connection and announces it to the status notifier watcher. The
 * constructor exports the object, then requests a bus name and watches for the watcher;
 * registration is sent once both are present, in whichever order they arrive. Hosts pull the state
 * through property reads, so the setters store a new value and emit a signal that tells hosts to
 * read again. Asynchronous replies reach the item through a shared slot that the destructor
 * clears, so a late reply cannot touch a destroyed item. Construction and the setters belong to
 * the main thread.
 */
#include "StudioShell/StatusItem/StatusNotifierItem.h"

#include <unistd.h>

#include "GLibBase/MainThread.h"
#include "StudioShell/platform/SystemLog.h"

namespace nimbal {

namespace {

// The names and types here must stay in step with property(): a property declared here but not
// answered there gives the host an error, and a value must have the type declared for it.
constexpr const char* kInterface = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconAccessibleDesc" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parsed on first use and kept for the life of the process, so later items share it. The
// constructor takes interfaces[0] without a check, so the XML has to parse and the item interface
// has to come first.
GDBusNodeInfo* nodeInfo() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    return info;
}

// Without a picture the builder still yields a valid empty array, because its type is given up
// front.
GVariant* pixmaps(const std::shared_ptr<const MarkPicture>& picture) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    if (picture) {
        for (const auto& p : picture->pixmaps) {
            // The bytes are copied into the variant, so the reply does not depend on the picture
            // staying alive. At four bytes a pixel, the 18 × 18 pixmap gives 1296 bytes and the 36
            // × 36 one 5184.
            GVariant* bytes =
                g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
            g_variant_builder_add(&builder, "(ii@ay)", p.width, p.height, bytes);
        }
    }
    return g_variant_builder_end(&builder);
}

// With no elements to infer a type from, the element type has to be named.
GVariant* noPixmaps() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// Each install gets a name of its own, so a watcher drops the old item when it goes.
std::string nextBusName() {
    // The process id separates running processes and the counter separates items within one:
    // process 4242 would use names ending in -4242-1, then -4242-2.
    static int count = 0;
    return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
           std::to_string(++count);
}

}  // namespace

// The object is exported before the name is requested, so a host that learns of the name can
// already read the properties. If the export fails, neither the name nor the watch is requested
// and the item is never registered.
StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, std::string id, std::string title,
                                       std::string menuPath, std::function<void()> activate)
    : bus_(GObjectPtr<GDBusConnection>::retain(bus)),
      id_(std::move(id)),
      title_(std::move(title)),
      menuPath_(std::move(menuPath)),
      activate_(std::move(activate)),
      busName_(nextBusName()),
      cancellable_(GObjectPtr<GCancellable>::adopt(g_cancellable_new())),
      self_(std::make_shared<StatusNotifierItem*>(this)) {
    assertMainThread();
    static const GDBusInterfaceVTable vtable = {
        // Methods.
        +[](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
            GDBusMethodInvocation* invocation, gpointer data) {
            auto* self = static_cast<StatusNotifierItem*>(data);
            // Each call is answered with an empty reply, as no method declares a result. Replying
            // before the callback runs keeps the caller from waiting on it; methods other than
            // Activate do nothing further.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            // The item is its menu (ItemIsMenu): hosts that honour that open the menu on a
            // primary click, and those that ignore it send Activate, which shows the window.
            if (g_strcmp0(method, "Activate") == 0 && self->activate_) self->activate_();
        },
        // Properties.
        +[](GDBusConnection*, const char*, const char*, const char*, const char* name,
            GError** error, gpointer data) -> GVariant* {
            GVariant* value = static_cast<StatusNotifierItem*>(data)->property(name);
            if (!value)
                g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s",
                            name);
            // A null return must come with the error set, which is why unknown names are turned
            // into one above.
            return value;
        },
        nullptr,
        {}};
    GError* error = nullptr;
    object_ = g_dbus_connection_register_object(bus_.get(), objectPath, nodeInfo()->interfaces[0],
                                                &vtable, this, nullptr, &error);
    if (!object_) {
        SystemLog::write(std::string("[shell] the status item could not be exported: ") +
                         error->message);
        g_clear_error(&error);
        return;
    }
    // Without queueing, a name that is already taken is reported as lost instead of being waited
    // for. The handlers run from the main loop, after the constructor has returned.
    owner_ = g_bus_own_name_on_connection(
        bus_.get(), busName_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        +[](GDBusConnection*, const char*, gpointer data) {
            auto* self = static_cast<StatusNotifierItem*>(data);
            self->nameOwned_ = true;
            self->tryRegister();
        },
        +[](GDBusConnection*, const char*, gpointer data) {
            static_cast<StatusNotifierItem*>(data)->nameOwned_ = false;
        },
        this, nullptr);
    watch_ = g_bus_watch_name_on_connection(
        bus_.get(), watcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const char*, const char*, gpointer data) {
            auto* self = static_cast<StatusNotifierItem*>(data);
            self->watcherPresent_ = true;
            self->tryRegister();
        },
        +[](GDBusConnection*, const char*, gpointer data) {
            static_cast<StatusNotifierItem*>(data)->watcherPresent_ = false;
        },
        this, nullptr);
}

StatusNotifierItem::~StatusNotifierItem() {
    *self_ = nullptr;
    // Cancelling does not drop a pending registration callback: it still runs later, with an
    // error, and frees its own data.
    g_cancellable_cancel(cancellable_.get());
    // The watch, the name and the object all carry a raw pointer to this item, so each is
    // withdrawn before the members go.
    if (watch_) g_bus_unwatch_name(watch_);
    if (owner_) g_bus_unown_name(owner_);
    if (object_) g_dbus_connection_unregister_object(bus_.get(), object_);
    // Hand the release of the name to the bus now rather than at the next main-loop turn.
    g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
}

void StatusNotifierItem::tryRegister() {
    // A watcher that appears, or comes back after a restart, learns of the item again.
    if (!nameOwned_ || !watcherPresent_) return;
    // The callback may outlive the item, so it gets a weak reference on the heap instead of this,
    // and takes ownership of it on every path.
    auto* weak = new std::weak_ptr<StatusNotifierItem*>(self_);
    g_dbus_connection_call(
        bus_.get(), watcherName, "/StatusNotifierWatcher", watcherName,
        "RegisterStatusNotifierItem", g_variant_new("(s)", busName_.c_str()), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, cancellable_.get(),
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::weak_ptr<StatusNotifierItem*>> weak(
                static_cast<std::weak_ptr<StatusNotifierItem*>*>(data));
            GError* error = nullptr;
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            auto holder = weak->lock();
            // The item is gone if the slot has expired or if it holds null; both cases end as a
            // null self.
            StatusNotifierItem* self = holder ? *holder : nullptr;
            if (reply) {
                g_variant_unref(reply);
                if (self) ++self->registrations_;
            } else {
                // The destructor's cancellation also arrives here as an error, and is not logged
                // because self is null by then.
                if (self)
                    SystemLog::write(std::string("[shell] the panel refused the status item: ") +
                                     error->message);
                g_clear_error(&error);
            }
        },
        weak);
}

// Does nothing when the export failed. The null destination broadcasts the signal to every
// listener.
void StatusNotifierItem::emit(const char* signal, GVariant* parameters) {
    if (!object_) return;
    g_dbus_connection_emit_signal(bus_.get(), nullptr, objectPath, "org.kde.StatusNotifierItem",
                                  signal, parameters, nullptr);
}

void StatusNotifierItem::setText(const std::string& text) {
    assertMainThread();
    // The controller sets the text on each render, so unchanged text must not cause bus traffic.
    // The text serves both ToolTip and IconAccessibleDesc.
    if (text == text_) return;
    text_ = text;
    emit("NewToolTip");
}

void StatusNotifierItem::setPicture(std::shared_ptr<const MarkPicture> picture) {
    assertMainThread();
    // Compares the objects, not their pixels: an equal picture in a new object is still announced.
    // Null is accepted and leaves the icon properties empty.
    if (picture == picture_) return;
    picture_ = std::move(picture);
    emit("NewIcon");
}

GVariant* StatusNotifierItem::property(const char* name) const {
    const std::string n = name;
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(id_.c_str());
    if (n == "Title") return g_variant_new_string(title_.c_str());
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconPixmap") return pixmaps(picture_);
    if (n == "IconAccessibleDesc") return g_variant_new_string(text_.c_str());
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return noPixmaps();
    // A host that finds the named icon draws it recoloured to its own foreground; one that
    // does not, or reads only pixmaps, shows IconPixmap.
    if (n == "IconName") return g_variant_new_string(picture_ ? picture_->iconName.c_str() : "");
    if (n == "IconThemePath")
        return g_variant_new_string(picture_ ? picture_->iconThemePath.c_str() : "");
    if (n == "OverlayIconName" || n == "AttentionIconName" || n == "AttentionMovieName")
        return g_variant_new_string("");
    // The text goes in the tooltip's title field; its icon and description stay empty.
    if (n == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", noPixmaps(), text_.c_str(), "");
    if (n == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    // The path must be the one the menu server exports on, since hosts use it to find the menu.
    if (n == "Menu") return g_variant_new_object_path(menuPath_.c_str());
    return nullptr;
}

}  // namespace nimbal
