#include <vector>

#include "base/format.hpp"
#include "base/log.hpp"
#include "ftpserver/handlers.hpp"
#include "ftpserver/netaddr.hpp"
#include "ftpserver/session.hpp"
#include "ftpserver/text.hpp"

namespace tessaline::ftpserver::handlers {

namespace {

constexpr const char* kListingStarts = "Opening ASCII mode data connection for file list";

std::string joinPath(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

base::Result<ListEntry> withPerms(Perm& perm, FileInfo info, const std::string& path) {
    auto mode = perm.GetMode(path);
    if (!mode) return base::fail(mode.error());
    auto owner = perm.GetOwner(path);
    if (!owner) return base::fail(owner.error());
    auto group = perm.GetGroup(path);
    if (!group) return base::fail(group.error());
    info.Mode = *mode;
    return ListEntry{std::move(info), std::move(*owner), std::move(*group)};
}

// The entries of a folder, or the one entry of a file, with the owner,
// group and mode of the permission source. Runs on a blocking thread.
base::Result<std::vector<ListEntry>> gatherListing(Driver& driver, Perm& perm, Context& ctx, const std::string& path) {
    auto info = driver.Stat(ctx, path);
    if (!info) return base::fail(info.error());
    std::vector<ListEntry> entries;
    if (!info->IsDir) {
        auto entry = withPerms(perm, std::move(*info), path);
        if (!entry) return base::fail(entry.error());
        entries.push_back(std::move(*entry));
        return entries;
    }
    const base::Error err = driver.ListDir(ctx, path, [&](const FileInfo& child) -> base::Error {
        auto entry = withPerms(perm, child, joinPath(path, child.Name));
        if (!entry) return entry.error();
        entries.push_back(std::move(*entry));
        return base::Error();
    });
    if (err) return base::fail(err);
    return entries;
}

boost::asio::awaitable<base::Result<std::vector<ListEntry>>> gather(Session& s, const std::string& cmd,
                                                                    const std::string& param, const std::string& path) {
    Context ctx = s.NewContext(cmd, param);
    Driver& driver = *s.GetOptions().Driver;
    Perm& perm = *s.GetOptions().Perm;
    co_return co_await s.Blocking([&] { return gatherListing(driver, perm, ctx, path); });
}

std::string detailedListing(const std::vector<ListEntry>& entries) {
    const base::TimePoint now = base::now();
    std::string out;
    for (const auto& e : entries) out += detailedLine(e, now);
    return out;
}

}  // namespace

Awaitable list(Session& s, std::string param) {
    if (!s.dataConn) {
        co_await s.WriteMessage(425, "Use PORT or PASV first");
        co_return;
    }
    const std::string path = s.BuildPath(stripListOptions(param));
    const auto entries = co_await gather(s, "LIST", param, path);
    if (!entries) {
        co_await s.WriteMessage(550, entries.error().message());
        co_return;
    }
    co_await s.WriteMessage(150, kListingStarts);
    co_await s.SendOutofbandData(detailedListing(*entries));
}

Awaitable nlst(Session& s, std::string param) {
    if (!s.dataConn) {
        co_await s.WriteMessage(425, "Use PORT or PASV first");
        co_return;
    }
    const std::string path = s.BuildPath(stripListOptions(param));
    Context ctx = s.NewContext("NLST", param);
    Driver& driver = *s.GetOptions().Driver;
    const auto info = co_await s.Blocking([&] { return driver.Stat(ctx, path); });
    if (!info) {
        co_await s.WriteMessage(550, info.error().message());
        co_return;
    }
    if (!info->IsDir) {
        co_await s.WriteMessage(550, param + " is not a directory");
        co_return;
    }
    const auto names = co_await s.Blocking([&]() -> base::Result<std::string> {
        std::string out;
        const base::Error err = driver.ListDir(ctx, path, [&](const FileInfo& child) {
            out += child.Name + "\r\n";
            return base::Error();
        });
        if (err) return base::fail(err);
        return out;
    });
    if (!names) {
        co_await s.WriteMessage(550, names.error().message());
        co_return;
    }
    co_await s.WriteMessage(150, kListingStarts);
    co_await s.SendOutofbandData(*names);
}

Awaitable mlsd(Session& s, std::string param) {
    if (!s.dataConn) {
        co_await s.WriteMessage(425, "Use PORT or PASV first");
        co_return;
    }
    const std::string path = s.BuildPath(param);
    const auto entries = co_await gather(s, "MLSD", param, path);
    if (!entries) {
        co_await s.WriteMessage(550, entries.error().message());
        co_return;
    }
    std::string out;
    for (const auto& e : *entries) out += machineEntry(e.info) + "\n";
    co_await s.WriteMessage(150, kListingStarts);
    co_await s.SendOutofbandData(out);
}

Awaitable mlst(Session& s, std::string param) {
    const std::string path = param.empty() ? s.curDir : s.BuildPath(param);
    Context ctx = s.NewContext("MLST", param);
    Driver& driver = *s.GetOptions().Driver;
    const auto info = co_await s.Blocking([&] { return driver.Stat(ctx, path); });
    if (!info) {
        co_await s.WriteMessage(550, info.error().message());
        co_return;
    }
    co_await s.WriteMessageMultiline(250, "Start\n " + machineEntry(*info));
}

Awaitable stat(Session& s, std::string param) {
    if (param.empty()) {
        const Options& o = s.GetOptions();
        const std::string text = base::format(
            "%s FTP server status:\nVersion %s\nConnected to %s (%s)\nLogged in %s\n"
            "TYPE: ASCII, FORM: Nonprint; STRUcture: File; transfer MODE: Stream\nNo data connection",
            o.Name, kVersion, canonicalIP(s.LocalEndpoint().address()).to_string(), s.RemoteAddr(), s.LoginUser());
        co_await s.WriteMessageMultiline(211, text);
        co_return;
    }
    const std::string path = s.BuildPath(param);
    const auto entries = co_await gather(s, "STAT", param, path);
    if (!entries) {
        base::logf("Stat: error(%s)", entries.error());
        co_await s.WriteMessage(450, base::format("path %s not found", path));
        co_return;
    }
    co_await s.WriteMessageMultiline(213, base::format("Status of %s:\r\n%s", path, detailedListing(*entries)));
}

}  // namespace tessaline::ftpserver::handlers
