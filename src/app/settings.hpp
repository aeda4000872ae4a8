// The app settings as the user interface edits them, the user-interface
// languages and how the system's language is found, and whether this copy of
// the program runs packaged (its start with the computer then belongs to the
// package system).
#pragma once

#include <string>
#include <string_view>

#include "app/store.hpp"
#include "base/json.hpp"

namespace tessaline::app {

// The settings with what the user interface shows about starting with the
// computer.
struct SettingsView {
    app::Settings settings;
    bool Autostart = false;         // the program starts with the computer
    bool AutostartManaged = false;  // packaged: the package system decides that
};
// The settings' keys at the top level, then "autostart" and "autostartManaged".
void to_json(base::OrderedJson& j, const SettingsView& v);
void from_json(const base::OrderedJson& j, SettingsView& v);

// One of the six languages the user interface speaks ("en", "vi", "zh",
// "ja", "ko", "pt").
bool isSupportedLanguage(std::string_view language);

// The user-interface language for a region code (two letters, may be empty)
// and a locale name ("pt_BR.UTF-8", "zh-Hans-CN", may be empty): the
// region's language when it has one, else that of a region part of the
// locale, else the locale's own language when supported, else "en".
std::string pickLanguage(std::string_view region, std::string_view locale);

// pickLanguage of the user's region and locale as the system reports them.
std::string DetectLanguage();

// Whether the program runs inside a package sandbox (Flatpak or Snap).
bool RunningPackaged();

// Whether the package system's startup task launched this run. This
// platform's packages start programs through the desktop's own autostart, so
// never: a run started with the computer carries "--autostart".
bool StartupTaskActivated();

}  // namespace tessaline::app
