// Serves one account over SFTP on a loopback port until interrupted, for
// measuring the service with real clients (bench/sftp_throughput.sh).
//   sftp_serve <port> <home> <user> <password> <host key file>
// Prints "listening <address>" once it accepts connections.
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>

#include "auth/user_manager.hpp"
#include "base/context.hpp"
#include "config/config.hpp"
#include "server/sftp_service.hpp"

using namespace tessaline;

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s <port> <home> <user> <password> <host key file>\n", argv[0]);
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    auto cfg = std::make_shared<config::Config>();
    cfg->IP = "127.0.0.1";
    cfg->PortSFTP = std::stoi(argv[1]);
    cfg->SSHHostKey = argv[5];
    auth::Account account;
    account.User = argv[3];
    account.Pass = argv[4];
    account.Perm = {true, true, true, true};
    account.Home = argv[2];
    auto mgr = auth::NewUserManager({account});
    auto service = server::PrepareSFTP(cfg, mgr, nullptr, server::Features{});
    if (!service) {
        std::fprintf(stderr, "%s\n", service.error().message().c_str());
        return 1;
    }
    auto ctx = base::Context::withCancel(base::Context::background());
    std::thread serving([&] {
        if (base::Error err = service->Serve(ctx)) std::fprintf(stderr, "%s\n", err.message().c_str());
    });
    std::printf("listening %s\n", service->Addr.c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    ctx->cancel();
    serving.join();
    return 0;
}
