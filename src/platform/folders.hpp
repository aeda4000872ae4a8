// The per-user folders of the desktop: where settings, keys and logs live.
#pragma once

#include <string>

namespace tessaline::platform {

// The user's home folder: $HOME as it is set, empty when unset.
std::string UserHomeDir();

// The per-user configuration folder (the roaming application data of other
// systems): $XDG_CONFIG_HOME, else $HOME/.config. Empty when neither is known.
std::string UserConfigDir();

// The per-user state folder (the local application data of other systems):
// $XDG_STATE_HOME, else $HOME/.local/state. Empty when neither is known.
std::string UserStateDir();

}  // namespace tessaline::platform
