// The program's own self-signed TLS certificate.
#pragma once

#include <string>

#include "base/error.hpp"

namespace tessaline::cert {

// Subject and issuer common name of the program's own certificate; a
// certificate with another name was supplied by the user.
inline constexpr const char* kOwnCommonName = "Tessaline FTPS";

struct CertificatePEM {
    std::string certificate;  // "CERTIFICATE" block
    std::string key;          // "RSA PRIVATE KEY" block (PKCS #1)
};

// A new RSA-3072 key and a certificate for it, valid from an hour ago for
// 365 days, for server authentication under the names of this computer.
base::Result<CertificatePEM> generateSelfSigned();

// True when the first PEM block of the file is a certificate of this program
// (subject and issuer common names both kOwnCommonName) with less than 30
// days left. A file that cannot be read or parsed is not the program's own.
bool ownCertificateExpiring(const std::string& path);

}  // namespace tessaline::cert
