// The service's app settings, the user-interface language and starting with
// the computer.
#include "app/settings.hpp"

#include <algorithm>
#include <array>

#include "app/service.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "platform/autostart.hpp"
#include "platform/language.hpp"
#include "platform/sandbox.hpp"

namespace tessaline::app {
namespace {

constexpr std::array<std::string_view, 6> kLanguages{"en", "vi", "zh", "ja", "ko", "pt"};

struct RegionLanguage {
    std::string_view region;
    std::string_view language;
};
constexpr std::array<RegionLanguage, 11> kRegionLanguages{{
    {"VN", "vi"},
    {"CN", "zh"}, {"TW", "zh"}, {"HK", "zh"}, {"MO", "zh"},
    {"JP", "ja"},
    {"KR", "ko"},
    {"BR", "pt"}, {"PT", "pt"}, {"AO", "pt"}, {"MZ", "pt"},
}};

constexpr std::string_view kAutostartManaged =
    "starting with the computer is managed by the Flatpak or Snap package for this version: use your desktop's "
    "startup applications settings";

std::optional<std::string_view> languageOfRegion(std::string_view region) {
    const auto it = std::find_if(kRegionLanguages.begin(), kRegionLanguages.end(),
                                 [&](const RegionLanguage& r) { return r.region == region; });
    if (it == kRegionLanguages.end()) return std::nullopt;
    return it->language;
}

bool twoLetters(std::string_view part) {
    return part.size() == 2 && std::all_of(part.begin(), part.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

void to_json(base::OrderedJson& j, const SettingsView& v) {
    to_json(j, v.settings);
    j["autostart"] = v.Autostart;
    j["autostartManaged"] = v.AutostartManaged;
}

void from_json(const base::OrderedJson& j, SettingsView& v) {
    from_json(j, v.settings);
    base::readMember(j, "autostart", v.Autostart);
    base::readMember(j, "autostartManaged", v.AutostartManaged);
}

bool isSupportedLanguage(std::string_view language) {
    return std::find(kLanguages.begin(), kLanguages.end(), language) != kLanguages.end();
}

std::string pickLanguage(std::string_view region, std::string_view locale) {
    // A region set apart from the language wins over the locale's language.
    if (auto language = languageOfRegion(base::toUpper(base::trimSpace(region)))) return std::string(*language);

    std::string name = base::toLower(base::trimSpace(locale));
    name = name.substr(0, name.find_first_of(".@"));
    std::replace(name.begin(), name.end(), '_', '-');
    const std::vector<std::string> parts = base::split(name, "-");
    for (size_t i = 1; i < parts.size(); ++i) {
        if (!twoLetters(parts[i])) continue;
        if (auto language = languageOfRegion(base::toUpper(parts[i]))) return std::string(*language);
    }
    if (isSupportedLanguage(parts.front())) return parts.front();
    return "en";
}

std::string DetectLanguage() { return pickLanguage(platform::UserRegion(), platform::UserLocale()); }

bool RunningPackaged() { return platform::RunningInSandbox(); }

bool StartupTaskActivated() { return false; }

// The desktop's own autostart entry unless a host brings its own.

base::Result<bool> Host::AutostartEnabled() { return platform::AutostartEnabled(); }
base::Error Host::SetAutostart(bool enabled) { return platform::SetAutostart(enabled); }
base::Error Host::OpenFolder(const std::string&) { return base::Error("opening folders is not available"); }

// The service's operations.

bool Service::packaged() const {
    if (auto answer = host_->Packaged()) return *answer;
    return RunningPackaged();
}

base::Result<SettingsView> Service::Settings() const {
    if (auto err = guard()) return base::fail(err);
    SettingsView view;
    {
        std::lock_guard lock(mu_);
        view.settings = settings_;
    }
    const auto enabled = host_->AutostartEnabled();
    view.Autostart = enabled && *enabled;
    view.AutostartManaged = packaged();
    return view;
}

base::Error Service::SaveSettings(const SettingsView& view) {
    if (auto err = guard()) return err;
    if (packaged()) {
        if (view.Autostart) return base::Error(std::string(kAutostartManaged));
        return saveSettingsOnly(view);
    }
    const auto enabled = host_->AutostartEnabled();
    // Turning it on always rewrites the entry, so it starts this copy.
    if (view.Autostart || view.Autostart != (enabled && *enabled)) {
        if (auto err = host_->SetAutostart(view.Autostart)) return err;
    }
    return saveSettingsOnly(view);
}

base::Error Service::saveSettingsOnly(const SettingsView& view) {
    std::lock_guard serial(settingsSaveMu_);
    app::Settings previous;
    app::Settings updated;
    {
        std::lock_guard lock(mu_);
        previous = settings_;
        updated = settings_;
        updated.CloseToTray = view.settings.CloseToTray;
        updated.StartServersAtLogin = view.settings.StartServersAtLogin;
        updated.Language = isSupportedLanguage(view.settings.Language) ? view.settings.Language : "";
        settings_ = updated;
    }
    base::Error err = store_.SaveSettings(updated);
    if (err) {
        std::lock_guard lock(mu_);
        // A later change stays.
        if (settings_ == updated) settings_ = previous;
    }
    logging_->auditApp("app.settings_saved",
                       base::format("closeToTray=%t startServersAtLogin=%t language=%q", updated.CloseToTray,
                                    updated.StartServersAtLogin, updated.Language),
                       err);
    if (err) return err;
    base::logInfo("App settings saved");
    notify();
    return {};
}

app::Settings Service::AppSettings() const {
    std::lock_guard lock(mu_);
    return settings_;
}

void Service::MarkTrayNoticeShown() {
    std::lock_guard serial(settingsSaveMu_);
    app::Settings updated;
    {
        std::lock_guard lock(mu_);
        settings_.TrayNoticeShown = true;
        updated = settings_;
    }
    // Failing to remember it only shows the notice once more.
    (void)store_.SaveSettings(updated);
}

void Service::RefreshAutostart() {
    if (packaged()) return;
    const auto enabled = host_->AutostartEnabled();
    if ((enabled && *enabled) || platform::AutostartStale()) {
        if (auto err = host_->SetAutostart(true)) base::logWarn("Cannot refresh starting with the computer: %v", err);
    }
}

}  // namespace tessaline::app
