// How the admin API listens: plain HTTP on loopback (or when asked for
// explicitly), TLS everywhere else, with the administrator's certificate or
// the program's own.
#pragma once

#include <memory>

#include "base/error.hpp"
#include "config/config.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace tessaline::api {

struct transport {
    std::shared_ptr<boost::asio::ssl::context> tls;  // null: plain HTTP
    bool hsts = false;  // only with the administrator's own certificate
};

// Chooses the transport from the API settings and loads the certificate
// (creating or renewing the program's own when it is used).
base::Result<transport> apiTransport(const config::Config& cfg);

}  // namespace tessaline::api
