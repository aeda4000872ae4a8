// The TLS certificate and key of the FTPS service and the admin API.
#pragma once

#include <string>

#include "base/error.hpp"

namespace tessaline::cert {

struct CertPaths {
    std::string certPath;
    std::string keyPath;
};

// The certificate and key files to load. An empty path means the default
// file in the key folder ("ftps-cert.pem", "ftps-key.pem"). When both files
// are missing a self-signed certificate is generated; the program's own
// certificate is renewed when less than 30 days are left, while a
// certificate the user supplied is always used as it is. Exactly one of the
// two files existing is an error.
base::Result<CertPaths> EnsureCertFiles(std::string certPath, std::string keyPath);

}  // namespace tessaline::cert
