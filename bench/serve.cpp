// Serves one account over the named protocols on loopback until
// interrupted, for measuring the services with real clients
// (bench/sftp_throughput.sh, bench/ftp_throughput.sh).
//   serve <home> <user> <password> <key folder> <protocol>=<port>... [passive=<first>-<last>]
//         [accounts=<file>]
// <protocol> is ftp, ftps or sftp; port 0 lets the kernel choose. The key
// folder holds the FTPS certificate and the SSH host key, made when missing.
// The accounts file names further accounts, one a line, with the same
// password and home (sign-ins that find nothing remembered).
// Prints "listening <service> <address>" for each service once all of them
// accept connections.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/password.hpp"
#include "auth/user_manager.hpp"
#include "base/context.hpp"
#include "config/config.hpp"
#include "platform/stop_signals.hpp"
#include "server/ftp_service.hpp"
#include "server/sftp_service.hpp"

using namespace tessaline;

namespace {

struct Protocol {
    std::string_view name;
    int64_t config::Config::*port;
    server::PrepareFunc prepare;
};

const Protocol kProtocols[] = {
    {"ftp", &config::Config::PortFTP, server::PrepareFTP},
    {"ftps", &config::Config::PortFTPS, server::PrepareFTPS},
    {"sftp", &config::Config::PortSFTP, server::PrepareSFTP},
};

int usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s <home> <user> <password> <key folder> <ftp|ftps|sftp>=<port>... "
                 "[passive=<first>-<last>] [accounts=<file>]\n",
                 program);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) return usage(argv[0]);
    const platform::StopSignals stop;

    const std::filesystem::path keys = argv[4];
    auto cfg = std::make_shared<config::Config>();
    cfg->IP = "127.0.0.1";
    cfg->FTPSCert = keys / "ftps-cert.pem";
    cfg->FTPSKey = keys / "ftps-key.pem";
    cfg->SSHHostKey = keys / "ssh_host_rsa_key";
    std::vector<const Protocol*> wanted;
    std::vector<std::string> extraUsers;
    for (int i = 5; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto eq = arg.find('=');
        if (eq == std::string_view::npos) return usage(argv[0]);
        const std::string_view key = arg.substr(0, eq);
        const std::string value(arg.substr(eq + 1));
        if (key == "passive") {
            cfg->FTPPassive = value;
            continue;
        }
        if (key == "accounts") {
            std::ifstream names(value);
            if (!names) return usage(argv[0]);
            for (std::string name; std::getline(names, name);)
                if (!name.empty()) extraUsers.push_back(name);
            continue;
        }
        const Protocol* found = nullptr;
        for (const auto& p : kProtocols)
            if (p.name == key) found = &p;
        if (found == nullptr) return usage(argv[0]);
        (*cfg).*(found->port) = std::stoi(value);
        wanted.push_back(found);
    }
    if (wanted.empty()) return usage(argv[0]);

    // Stored as a hash, as the program stores passwords: every first
    // sign-in of an account is one bcrypt comparison.
    auto hash = auth::HashPassword(argv[3]);
    if (!hash) {
        std::fprintf(stderr, "%s\n", hash.error().message().c_str());
        return 1;
    }
    std::vector<auth::Account> accounts;
    extraUsers.insert(extraUsers.begin(), argv[2]);
    for (const auto& name : extraUsers)
        accounts.push_back(auth::Account{.User = name, .Pass = *hash, .Perm = {true, true, true, true}, .Home = argv[1]});
    auto mgr = auth::NewUserManager(accounts);

    std::vector<server::Service> services;
    for (const Protocol* p : wanted) {
        auto service = p->prepare(cfg, mgr, nullptr, server::Features{});
        if (!service) {
            std::fprintf(stderr, "%s\n", service.error().message().c_str());
            for (const auto& prepared : services) prepared.Close();
            return 1;
        }
        services.push_back(std::move(*service));
    }

    auto ctx = base::Context::withCancel(base::Context::background());
    std::vector<std::thread> serving;
    for (const auto& service : services) {
        serving.emplace_back([&service, ctx] {
            if (base::Error err = service.Serve(ctx)) std::fprintf(stderr, "%s\n", err.message().c_str());
        });
        std::printf("listening %s %s\n", service.Name.c_str(), service.Addr.c_str());
    }
    std::fflush(stdout);
    stop.Wait();
    ctx->cancel();
    for (auto& t : serving) t.join();
    return 0;
}
