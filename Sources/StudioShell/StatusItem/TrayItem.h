#pragma once
// The status item and its menu: the mark on the panel (through MarkAnimator), its tooltip,
// the exported status menu, rendered from StatusMenu's rows and run through one table of row
// actions, and the background refresh of the engine while the main window cannot be seen.
// Created once; installing and uninstalling only put the item on the bus and take it off.
// Main thread only.
#include <gio/gio.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GLibBase/GObjectPtr.h"
#include "ShellPolicy/StatusMenu.h"
#include "ShellPolicy/StatusMenuOpening.h"
#include "ShellPolicy/UpdateOffer.h"
#include "StudioShell/StatusItem/MarkAnimator.h"

typedef struct _DbusmenuMenuitem DbusmenuMenuitem;
typedef struct _DbusmenuServer DbusmenuServer;

namespace nimbal {

class DesktopLook;
class LiveState;
class ModelNames;
class RepeatingTimer;
class StatusNotifierItem;

class TrayItem : public std::enable_shared_from_this<TrayItem> {
public:
    // What the status item needs of software updates. With no updater every member keeps its
    // default: no offer, no check possible, nothing to run. `updatesChanged()` re-renders.
    struct UpdateHooks {
        std::function<UpdateOffer()> offer;
        std::function<bool()> canCheck;
        // A check the user asked for.
        std::function<void()> check;
        // The user has seen the offer (the badge goes).
        std::function<void()> seen;
    };

    // Where the menu is exported on the session bus.
    static constexpr const char* menuPath = "/StatusNotifierItem/Menu";

    // Builds the menu and registers with `live`; nothing is put on the bus before install().
    static std::shared_ptr<TrayItem> make(std::shared_ptr<LiveState> live,
                                          std::shared_ptr<ModelNames> names,
                                          UpdateHooks updates = {});
    ~TrayItem();
    TrayItem(const TrayItem&) = delete;
    TrayItem& operator=(const TrayItem&) = delete;

    // Wired by the owner; an absent one is simply not called.
    std::function<void()> openWindow;
    std::function<void(const std::string& id)> runPage;
    std::function<void(std::function<void(std::optional<std::string>)> reply)> readGpuMode;
    std::function<void()> quit;
    // Runs one of the application's actions by its name without "app." ("toggle-server"):
    // the rows that are application commands run through them.
    std::function<void(const char* action)> activate;

    void install();
    void uninstall();
    bool installed() const { return item_ != nullptr; }
    // Starts the engine poll while the window cannot be seen, stops it while it can.
    void windowVisibilityChanged(bool visible);
    // The update offer changed.
    void updatesChanged();

    // For tests and benchmarks.
    const MarkAnimator& mark() const { return mark_; }
    bool hasMarkTimer() const { return mark_.hasTimer(); }
    bool hasPollTimer() const { return pollTimer_ != nullptr; }
    bool hasOpenTimer() const { return openTimer_ != nullptr; }
    bool menuOpen() const { return opening_.open(); }
    bool switchMenuOpen() const { return switchMenuOpen_; }
    const StatusNotifierItem* item() const { return item_.get(); }
    // Whether the menu keeps a reading for the host with this unique bus name.
    bool readsHost(const std::string& uniqueName) const;

private:
    struct MenuTraffic;

    // What choosing a row does: a call on what the controller was given.
    using Action = void (*)(TrayItem&, const StatusMenu::Row&);
    static const std::map<StatusMenu::RowId, Action>& actions();

    // A menu item as last rendered: its row (without the submenu's rows) and its handlers.
    struct Shown {
        StatusMenu::Row row;
        std::vector<SignalConnection> signals;
    };

    TrayItem(std::shared_ptr<LiveState> live, std::shared_ptr<ModelNames> names,
             UpdateHooks updates);
    void connectMenu(DbusmenuMenuitem* menu);
    // `listSwitch`: the switch submenu's rows are wanted even while it is not open.
    void render(bool listSwitch = false);
    void renderRows(DbusmenuMenuitem* parent, const std::vector<StatusMenu::Row>& rows);
    DbusmenuMenuitem* addItem(DbusmenuMenuitem* parent, const StatusMenu::Row& row, int position);
    void removeItem(DbusmenuMenuitem* parent, DbusmenuMenuitem* item);
    void updateMark();
    void scheduleOpenTimer();
    bool isSwitchMenu(DbusmenuMenuitem* menu) const;
    void watchMenuTraffic();
    void hostLeft(const std::string& uniqueName);
    void aboutToShow(DbusmenuMenuitem* menu);
    void menuEvent(DbusmenuMenuitem* menu, StatusMenuOpening::Event event);
    void rootMenuEvent(StatusMenuOpening::Event event);
    void menuWillOpen();
    void menuDidClose();
    void checkMenuClosed();
    void activated(DbusmenuMenuitem* item);
    void pick(const std::string& id);
    void loadModel(const std::string& id);
    void draftersAction();
    void run(const char* action);
    UpdateOffer offer() const;
    std::string shortName(const std::string& name, const std::optional<std::string>& quant);
    StatusMenu::Inputs::Models switchModels();
    void prepareSwitchRows();

    std::shared_ptr<LiveState> live_;
    // Shared with the window's title, so both show a model by the same name.
    std::shared_ptr<ModelNames> names_;
    UpdateHooks updates_;
    std::unique_ptr<DesktopLook> look_;

    GObjectPtr<GDBusConnection> bus_;
    GObjectPtr<DbusmenuServer> server_;
    GObjectPtr<DbusmenuMenuitem> menu_;
    std::vector<SignalConnection> menuSignals_;
    std::map<DbusmenuMenuitem*, Shown> shown_;

    std::unique_ptr<StatusNotifierItem> item_;
    std::unique_ptr<RepeatingTimer> pollTimer_;
    std::unique_ptr<RepeatingTimer> openTimer_;
    MarkAnimator mark_;
    bool dimmed_ = false;
    StatusMenuOpening opening_;
    // A look at whether a quiet host has closed the menu is waiting.
    bool closeCheckPending_ = false;
    // The bus filter that hears the hosts' calls on the menu.
    guint trafficFilter_ = 0;
    // Its state, owned by the filter.
    MenuTraffic* traffic_ = nullptr;
    // The bus's NameOwnerChanged, which tells when a host has left.
    guint nameChanges_ = 0;
    bool switchMenuOpen_ = false;
    // The switch submenu's rows of the model list, named and sorted once per list (a folder
    // of ten thousand files would otherwise be named and sorted at every showing).
    std::shared_ptr<const std::vector<StatusSummary::Row>> ranked_;
    std::optional<std::uint64_t> rankedVersion_;
    bool preparing_ = false;
    bool namesReady_ = false;
};

}  // namespace nimbal
