// Tessaline: a file-sharing server over FTP, FTPS and SFTP.
#include <cstdio>
#include <cstring>

namespace {

const char* kUsage =
    "Usage: tessaline [--help] [--version]\n"
    "\n"
    "Tessaline shares one folder of this computer over FTP, FTPS (explicit TLS)\n"
    "and SFTP with the accounts you create.\n"
    "\n"
    "Options:\n"
    "  --help      show this text\n"
    "  --version   show the version\n";

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("tessaline " TESSALINE_VERSION);
            return 0;
        }
        std::fprintf(stderr, "tessaline: unknown argument %s\n\n%s", argv[i], kUsage);
        return 2;
    }
    std::fputs(kUsage, stdout);
    return 0;
}
