#include "platform/language.hpp"

#include <cstdlib>

#include "base/strings.hpp"

namespace tessaline::platform {
namespace {

// The value of the first variable that is set and not empty, as POSIX
// resolves a locale category.
std::string_view firstSet(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

// The name without its codeset (".UTF-8") and modifier ("@euro").
std::string_view withoutCodesetAndModifier(std::string_view locale) {
    return locale.substr(0, locale.find_first_of(".@"));
}

}  // namespace

bool isPortableLocale(std::string_view locale) {
    const std::string_view name = withoutCodesetAndModifier(locale);
    return name == "C" || name == "POSIX";
}

std::string localeTerritory(std::string_view locale) {
    const std::string_view name = withoutCodesetAndModifier(locale);
    const size_t underscore = name.find('_');
    if (underscore == std::string_view::npos) return {};
    return base::toUpper(name.substr(underscore + 1));
}

std::string UserLocale() {
    const std::string_view locale = firstSet({"LC_ALL", "LC_MESSAGES", "LANG"});
    if (isPortableLocale(locale)) return {};
    return std::string(locale);
}

std::string UserRegion() {
    const std::string_view locale = firstSet({"LC_ALL", "LC_ADDRESS"});
    if (isPortableLocale(locale)) return {};
    return localeTerritory(locale);
}

}  // namespace tessaline::platform
