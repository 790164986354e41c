#pragma once
// The status item as this desktop has it: an org.kde.StatusNotifierItem object on the session
// bus under a name of its own, registered with org.kde.StatusNotifierWatcher whenever a
// watcher appears (again after a watcher restarts; with none the item is simply not shown).
// It carries the id, title, tooltip, accessible description, status, the mark (its symbolic
// icon's name and theme folder, which hosts recolour to the panel's foreground, and its
// pixmaps for hosts that read only those) and the path of the exported menu. Going away releases
// the name, which takes the item off every panel. Main thread only.
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include "GLibBase/GObjectPtr.h"
#include "StudioShell/StatusItem/MarkPicture.h"

namespace nimbal {

class StatusNotifierItem {
public:
    static constexpr const char* objectPath = "/StatusNotifierItem";
    static constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";

    // `menuPath` is where the item's dbusmenu is exported; `activate` runs on the Activate call of
    // hosts that do not open the menu on a primary click.
    StatusNotifierItem(GDBusConnection* bus, std::string id, std::string title,
                       std::string menuPath, std::function<void()> activate);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    // The tooltip's text and the accessible description.
    void setText(const std::string& text);
    // A new picture object tells the hosts (NewIcon), which read IconName, IconThemePath and
    // IconPixmap again.
    void setPicture(std::shared_ptr<const MarkPicture> picture);
    const std::shared_ptr<const MarkPicture>& picture() const { return picture_; }
    const std::string& text() const { return text_; }
    // The well-known name the item is registered under.
    const std::string& busName() const { return busName_; }
    // How often a watcher accepted the item.
    int registrations() const { return registrations_; }
    // Whether a watcher is on the bus now, that is whether some panel can show the item.
    bool watcherPresent() const { return watcherPresent_; }

private:
    GVariant* property(const char* name) const;
    void emit(const char* signal, GVariant* parameters = nullptr);
    void tryRegister();

    GObjectPtr<GDBusConnection> bus_;
    std::string id_;
    std::string title_;
    std::string menuPath_;
    std::function<void()> activate_;
    std::string busName_;
    std::string text_;
    std::shared_ptr<const MarkPicture> picture_;
    guint object_ = 0;
    guint owner_ = 0;
    guint watch_ = 0;
    bool nameOwned_ = false;
    bool watcherPresent_ = false;
    int registrations_ = 0;
    GObjectPtr<GCancellable> cancellable_;
    // Lets async replies find out that this object is gone.
    std::shared_ptr<StatusNotifierItem*> self_;
};

}  // namespace nimbal
