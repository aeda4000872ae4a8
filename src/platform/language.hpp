// The user's language and region as the locale environment names them.
#pragma once

#include <string>
#include <string_view>

namespace tessaline::platform {

// The locale that messages are shown in: the first of LC_ALL, LC_MESSAGES
// and LANG that is set and not empty, as written ("pt_BR.UTF-8"). Empty for
// the portable "C"/"POSIX" locale and when none is set.
std::string UserLocale();

// The two-letter region the user chose for addresses, upper-cased: the
// territory of LC_ALL, else of LC_ADDRESS. Empty when neither names one (a
// region in LANG or LC_MESSAGES is part of the locale itself).
std::string UserRegion();

// The territory part of a locale name, upper-cased: "pt_BR.UTF-8@euro" gives
// "BR"; empty when the name has none.
std::string localeTerritory(std::string_view locale);

// Whether a locale name is the portable one ("C", "POSIX", "C.UTF-8"…).
bool isPortableLocale(std::string_view locale);

}  // namespace tessaline::platform
