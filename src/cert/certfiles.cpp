#include "cert/certfiles.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/fileio.hpp"
#include "base/format.hpp"
#include "base/syserr.hpp"
#include "cert/keydir.hpp"
#include "cert/keyfile.hpp"
#include "cert/selfsigned.hpp"

namespace tessaline::cert {

namespace {

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

base::Error renameFile(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) == 0) return {};
    return base::sysError("rename " + from + " " + to, errno);
}

}  // namespace

base::Result<CertPaths> EnsureCertFiles(std::string certPath, std::string keyPath) {
    if (certPath.empty() || keyPath.empty()) {
        auto dir = KeyDir();
        if (!dir) return base::fail(dir.error());
        if (certPath.empty()) certPath = (std::filesystem::path(*dir) / "ftps-cert.pem").string();
        if (keyPath.empty()) keyPath = (std::filesystem::path(*dir) / "ftps-key.pem").string();
    }

    const bool haveCert = fileExists(certPath);
    if (haveCert != fileExists(keyPath))
        return base::fail(base::Error(base::format("%s and %s must both exist or both be missing", certPath, keyPath)));
    if (haveCert && !ownCertificateExpiring(certPath)) return CertPaths{certPath, keyPath};

    auto generated = generateSelfSigned();
    if (!generated) return base::fail(generated.error());
    if (base::Error err = base::makeDirs(parentDir(certPath), 0755))
        return base::fail(base::errorf("failed to create cert directory: %w", err));

    // Leftovers of an interrupted earlier run would block the exclusive creation.
    const std::string certTemp = certPath + ".tmp";
    const std::string keyTemp = keyPath + ".tmp";
    std::remove(certTemp.c_str());
    std::remove(keyTemp.c_str());

    if (base::Error err = writeKeyFile(keyTemp, generated->key)) return base::fail(err);
    if (base::Error err = writeNewFile(certTemp, generated->certificate, 0644)) {
        std::remove(keyTemp.c_str());
        return base::fail(err);
    }
    // The key moves first: should the certificate's rename then fail during a
    // renewal, the old certificate is still due and the next start renews again.
    if (base::Error err = renameFile(keyTemp, keyPath)) {
        std::remove(keyTemp.c_str());
        std::remove(certTemp.c_str());
        return base::fail(err);
    }
    if (base::Error err = renameFile(certTemp, certPath)) {
        std::remove(certTemp.c_str());
        return base::fail(err);
    }
    return CertPaths{certPath, keyPath};
}

}  // namespace tessaline::cert
