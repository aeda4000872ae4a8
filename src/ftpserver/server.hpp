// An FTP server: takes control connections from a Listener and runs one
// session per connection, each on the connection's own strand. Storage,
// password checks and listings' owners come from the plug-ins in Options.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/blocking_pool.hpp"
#include "ftpserver/conn.hpp"
#include "ftpserver/options.hpp"
#include "ftpserver/ratelimit.hpp"

namespace tessaline::ftpserver {

class Server : public std::enable_shared_from_this<Server> {
public:
    // Applies the defaults and installs the TLS settings when TLS is set
    // (TLSConfig, or a certificate loaded from CertFile and KeyFile).
    static base::Result<std::shared_ptr<Server>> New(Options options);

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Accepts and serves until the listener fails or Shutdown is called;
    // after Shutdown the result is "ftp: Server closed".
    boost::asio::awaitable<base::Error> Serve(std::shared_ptr<Listener> listener);
    // Listens on Hostname:Port itself (TLS from the first byte when TLS is
    // set without ExplicitFTPS) and serves.
    boost::asio::awaitable<base::Error> ListenAndServe();
    // Ends serving: stops the run and closes the listener. Open sessions go
    // on until their connections close.
    base::Error Shutdown();
    // Blocks until every session has ended.
    void Wait();
    // Call before serving.
    void RegisterNotifer(std::shared_ptr<Notifier> notifier);

    const Options& GetOptions() const { return options; }
    // Hostname:Port, the host in brackets when it holds a colon.
    const std::string& ListenTo() const { return listenTo; }
    ftpserver::Logger& Log() const { return *options.Logger; }
    // The FEAT reply text.
    const std::string& Features() const { return feats; }
    // The TLS settings in use; null when TLS is not offered.
    const std::shared_ptr<boost::asio::ssl::context>& TLSConfig() const { return tlsConfig; }
    const std::vector<std::shared_ptr<Notifier>>& Notifiers() const { return notifiers; }
    const std::shared_ptr<RateLimiter>& Limiter() const { return rateLimiter; }
    net::BlockingPool& Pool() { return pool; }

private:
    explicit Server(Options options);
    boost::asio::awaitable<base::Error> serve(std::shared_ptr<Listener> listener, bool implicitTLS);
    void sessionEnded();

    Options options;
    std::string listenTo;
    std::string feats;
    std::shared_ptr<boost::asio::ssl::context> tlsConfig;
    std::vector<std::shared_ptr<Notifier>> notifiers;
    std::shared_ptr<RateLimiter> rateLimiter;
    net::BlockingPool pool;

    std::mutex mu;  // guards ctx, listener and sessions
    std::condition_variable allEnded;
    base::ContextPtr ctx;
    std::shared_ptr<Listener> listener;
    size_t sessions = 0;
};

// 20 lower-case hexadecimal characters from the secure random source.
std::string newSessionID();

}  // namespace tessaline::ftpserver
