#include "cert/keyfile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/fileio.hpp"
#include "base/syserr.hpp"

namespace tessaline::cert {

std::string parentDir(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

base::Error writeNewFile(const std::string& path, std::string_view bytes, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return base::sysError("open " + path, errno);
    base::Error err = base::writeAll(fd, bytes, path).error;
    if (!err && ::fsync(fd) != 0) err = base::sysError("sync " + path, errno);
    if (::close(fd) != 0 && !err) err = base::sysError("close " + path, errno);
    if (err) ::unlink(path.c_str());
    return err;
}

base::Error writeKeyFile(const std::string& path, std::string_view bytes) {
    if (base::Error err = base::makeDirs(parentDir(path), 0700)) return err;
    return writeNewFile(path, bytes, 0600);
}

}  // namespace tessaline::cert
