#include "api/transport.hpp"

#include <openssl/ssl.h>
#include <sys/stat.h>

#include <boost/asio/ssl/context.hpp>
#include <cerrno>

#include "api/auth.hpp"
#include "api/server.hpp"
#include "base/format.hpp"
#include "base/syserr.hpp"
#include "cert/certfiles.hpp"

namespace tessaline::api {

namespace {

base::Error certificateError(base::Error cause) { return base::errorf("admin API TLS certificate: %w", cause); }

base::Error mustExist(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return {};
    return base::sysError("stat " + path, errno);
}

base::Result<std::shared_ptr<boost::asio::ssl::context>> loadKeyPair(const cert::CertPaths& paths) {
    namespace ssl = boost::asio::ssl;
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    if (tls->use_certificate_chain_file(paths.certPath, ec))
        return base::fail(base::errorf("load %s: %s", paths.certPath, ec.message()));
    if (tls->use_private_key_file(paths.keyPath, ssl::context::pem, ec))
        return base::fail(base::errorf("load %s: %s", paths.keyPath, ec.message()));
    return tls;
}

}  // namespace

base::Result<transport> apiTransport(const config::Config& cfg) {
    bool tlsWanted = false;
    bool insecureHTTP = false;
    std::string listen, certFile, keyFile;
    {
        const auto lock = cfg.ReadLock();
        tlsWanted = cfg.APITLS;
        insecureHTTP = cfg.APIInsecureHTTP;
        listen = cfg.APIListen;
        certFile = cfg.APITLSCert;
        keyFile = cfg.APITLSKey;
    }
    if (!tlsWanted && certFile.empty() && keyFile.empty() && (isLoopback(listen) || insecureHTTP)) return transport{};
    if (certFile.empty() != keyFile.empty())
        return base::fail(base::Error("api-tls-cert and api-tls-key must be set together"));
    const bool ownFiles = !certFile.empty();
    if (ownFiles) {
        for (const auto* path : {&certFile, &keyFile})
            if (base::Error err = mustExist(*path)) return base::fail(certificateError(err));
    }
    auto paths = cert::EnsureCertFiles(certFile, keyFile);
    if (!paths) return base::fail(certificateError(paths.error()));
    auto tls = loadKeyPair(*paths);
    if (!tls) return base::fail(certificateError(tls.error()));
    return transport{.tls = std::move(*tls), .hsts = ownFiles};
}

base::Error ValidateConfig(const config::Config& cfg) {
    bool publicMode = false;
    std::string listen;
    {
        const auto lock = cfg.ReadLock();
        if (cfg.APIPort == 0) return {};
        publicMode = cfg.APIPublic;
        listen = cfg.APIListen;
    }
    if (publicMode && !isLoopback(listen))
        return base::Error(
            "--api-public is only allowed when --api-listen is a loopback address (127.0.0.1, ::1 or localhost)");
    if (auto chosen = apiTransport(cfg); !chosen) return chosen.error();
    return {};
}

}  // namespace tessaline::api
