#include "ShellPolicy/StatusMenu.h"

namespace nimbal::StatusMenu {

std::vector<RowSpec> rows(std::string_view appName) {
    const std::string app(appName);
    return {
        {Row::update, false, "", false, 0},
        {Row::updateSeparator, true, "", false, 0},
        {Row::header, false, "", true, 0},
        {Row::detail, false, "", true, 0},
        {Row::drafters, false, "", true, 0},
        {Row::draftersDetail, false, "", true, 1},
        {Row::draftersAction, false, "Get Drafters", false, 1},
        {Row::engineSeparator, true, "", false, 0},
        {Row::eject, false, "Eject Model", false, 0},
        {Row::switchModel, false, "Load Model", false, 0},
        {Row::switchSeparator, true, "", false, 0},
        {Row::server, false, "Server", false, 0},
        {Row::serverLine, false, "", false, 1},
        {Row::copyAddress, false, "Copy Server Address", false, 0},
        {Row::showServer, false, "Show Server", false, 0},
        {Row::serverSeparator, true, "", false, 0},
        {Row::open, false, "Open " + app, false, 0},
        {Row::checkForUpdates, false, "Check for Updates\u2026", false, 0},
        {Row::quitSeparator, true, "", false, 0},
        {Row::quit, false, "Quit " + app, false, 0},
    };
}

View view(const Inputs& in, const StatusSummary::ShortName& shortName) {
    const auto& e = in.engine;
    View v;

    v.buttonText = StatusSummary::accessibilityLabel(in.appName, e, in.hostName, shortName);
    if (auto suffix = in.offer.accessibilitySuffix()) v.buttonText += ", " + *suffix;
    v.dimmed = !StatusSummary::modelName(e, shortName).has_value();

    v.header = {StatusSummary::headline(e, shortName), true, false};
    if (auto detail = StatusSummary::detail(e, in.hostName)) {
        v.detail = {*detail, true, false};
        if (e && e->status == EngineSnapshot::Phase::error && e->message)
            v.detail.tooltip = *e->message;
    } else {
        v.detail = {"", false, false};
    }

    if (auto warning = DraftersText::warning(e))
        v.drafters = {*warning, true, false, std::nullopt, std::nullopt, Symbol::warning};
    else
        v.drafters = {"", false, false};
    if (auto detail = DraftersText::detail(e))
        v.draftersDetail = {*detail, true, false};
    else
        v.draftersDetail = {"", false, false};
    const auto action = DraftersText::action(e);
    switch (action.kind) {
        case DraftersText::Action::Kind::get:
            v.draftersAction = {action.title, true, true};
            break;
        case DraftersText::Action::Kind::reload:
            v.draftersAction = {"Reload Model", true, true};
            break;
        case DraftersText::Action::Kind::none:
            v.draftersAction = {"Get Drafters", false, true};
            break;
    }

    v.eject = {"Eject Model", true, StatusSummary::canEject(e)};
    v.switchModel = {StatusSummary::switchTitle(e), true, in.backendReady};
    v.server = {"Server", true, in.backendReady, ServerText::isOn(in.server)};
    const auto line = ServerText::statusLine(in.server);
    v.serverLine = {line.value_or(""), line.has_value(), true};
    v.copyAddress = {"Copy Server Address", true, ServerText::baseURL(in.server).has_value()};

    const auto title = in.offer.menuTitle();
    v.update = {title.value_or(""), title.has_value(), true};
    v.update.symbol = in.offer.stage == UpdateOffer::Stage::readyToRestart
                          ? Symbol::updateReady
                          : Symbol::updateAvailable;
    v.updateSeparatorVisible = v.update.visible;
    v.checkForUpdates = {"Check for Updates\u2026", true, in.canCheckForUpdates};
    return v;
}

std::vector<SwitchEntry> switchMenu(const std::vector<ListedModel>& models, bool modelsKnown,
                                    const std::optional<std::string>& current,
                                    const StatusSummary::ShortName& shortName) {
    const auto found =
        StatusSummary::switchRows(models, current, StatusSummary::maxSwitchRows, shortName);
    std::vector<SwitchEntry> out;
    for (const auto& row : found.rows)
        out.push_back({SwitchEntry::Kind::model, row.title, row.id, row.detail, row.current});
    if (found.rows.empty()) {
        const char* text = !modelsKnown      ? "Finding models\u2026"
                           : !models.empty() ? "No models can load"
                                             : "No models found";
        out.push_back({SwitchEntry::Kind::placeholder, text});
        if (found.more < 1) return out;
    }
    // With rows, the page's full switcher is always offered after them.
    out.push_back({SwitchEntry::Kind::separator, ""});
    out.push_back({SwitchEntry::Kind::showAll, "Show All Models\u2026"});
    return out;
}

bool refreshesWhileOpen(const std::optional<EngineSnapshot>& e) {
    if (!e) return false;
    if (e->status == EngineSnapshot::Phase::loading) return true;
    return e->drafters && e->drafters->job && e->drafters->job->active == true;
}

bool pickLoads(const std::optional<EngineSnapshot>& e, const std::string& id) {
    if (!e || !e->model || e->model->id != id) return true;
    return e->status == EngineSnapshot::Phase::error;
}

}  // namespace nimbal::StatusMenu
