#include "ssh/library.hpp"

#include <mutex>

namespace tessaline::ssh {

void initLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { ssh_init(); });
}

std::string lastError(void* object) {
    const char* text = ssh_get_error(object);
    return text != nullptr && *text != '\0' ? text : "unknown SSH error";
}

}  // namespace tessaline::ssh
