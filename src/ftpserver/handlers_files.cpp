#include "base/format.hpp"
#include "base/log.hpp"
#include "ftpserver/handlers.hpp"
#include "ftpserver/session.hpp"
#include "ftpserver/text.hpp"

namespace tessaline::ftpserver::handlers {

namespace {

Awaitable changeDir(Session& s, std::string param) {
    const std::string path = s.BuildPath(param);
    Context ctx = s.NewContext("CWD", param);
    Driver& driver = *s.GetOptions().Driver;
    const auto info = co_await s.Blocking([&] { return driver.Stat(ctx, path); });
    if (!info) {
        s.Server().Log().Printf(s.ID(), "%v", info.error());
        co_await s.WriteMessage(550, "Directory change to " + path + " failed.");
        co_return;
    }
    if (!info->IsDir) {
        co_await s.WriteMessage(550, "Directory change to " + path + " is a file");
        co_return;
    }
    const std::string oldDir = s.curDir;
    s.Notify([&](Notifier& n) { n.BeforeChangeCurDir(ctx, oldDir, path); });
    s.curDir = path;
    s.Notify([&](Notifier& n) { n.AfterCurDirChanged(ctx, oldDir, path, base::Error()); });
    co_await s.WriteMessage(250, "Directory changed to " + path);
}

Awaitable removeDir(Session& s, std::string param, const char* name) {
    if (param == "/") {
        co_await s.WriteMessage(550, "Directory / cannot be deleted");
        co_return;
    }
    const std::string path = s.BuildPath(param);
    Context ctx = s.NewContext(name, param);
    Driver& driver = *s.GetOptions().Driver;
    s.Notify([&](Notifier& n) { n.BeforeDeleteDir(ctx, path); });
    const base::Error err = co_await s.Blocking([&] { return driver.DeleteDir(ctx, path); });
    // A session standing in the removed folder moves to its parent.
    if (!err && (s.curDir == path || s.curDir.starts_with(path + "/"))) s.curDir = cleanPath(path + "/..");
    s.Notify([&](Notifier& n) { n.AfterDirDeleted(ctx, path, err); });
    if (err) {
        co_await s.WriteMessage(550, "Directory delete failed: " + err.message());
    } else {
        co_await s.WriteMessage(250, "Directory deleted");
    }
}

}  // namespace

Awaitable cwd(Session& s, std::string param) { return changeDir(s, std::move(param)); }

Awaitable cdup(Session& s, std::string) { return changeDir(s, ".."); }

Awaitable mkd(Session& s, std::string param) {
    const std::string path = s.BuildPath(param);
    Context ctx = s.NewContext("MKD", param);
    Driver& driver = *s.GetOptions().Driver;
    s.Notify([&](Notifier& n) { n.BeforeCreateDir(ctx, path); });
    const base::Error err = co_await s.Blocking([&] { return driver.MakeDir(ctx, path); });
    s.Notify([&](Notifier& n) { n.AfterDirCreated(ctx, path, err); });
    if (err) {
        co_await s.WriteMessage(550, "Action not taken: " + err.message());
    } else {
        co_await s.WriteMessage(257, "Directory created");
    }
}

Awaitable rmd(Session& s, std::string param) { return removeDir(s, std::move(param), "RMD"); }

Awaitable xrmd(Session& s, std::string param) { return removeDir(s, std::move(param), "XRMD"); }

Awaitable dele(Session& s, std::string param) {
    const std::string path = s.BuildPath(param);
    Context ctx = s.NewContext("DELE", param);
    Driver& driver = *s.GetOptions().Driver;
    s.Notify([&](Notifier& n) { n.BeforeDeleteFile(ctx, path); });
    const base::Error err = co_await s.Blocking([&] { return driver.DeleteFile(ctx, path); });
    s.Notify([&](Notifier& n) { n.AfterFileDeleted(ctx, path, err); });
    if (err) {
        s.Server().Log().Printf(s.ID(), "%v", err);
        co_await s.WriteMessage(550, "File delete failed. ");
    } else {
        co_await s.WriteMessage(250, "File deleted");
    }
}

Awaitable rnfr(Session& s, std::string param) {
    s.renameFrom.clear();
    const std::string path = s.BuildPath(param);
    Context ctx = s.NewContext("RNFR", param);
    Driver& driver = *s.GetOptions().Driver;
    const auto info = co_await s.Blocking([&] { return driver.Stat(ctx, path); });
    if (!info) {
        co_await s.WriteMessage(550, "Action not taken: " + info.error().message());
        co_return;
    }
    s.renameFrom = path;
    co_await s.WriteMessage(350, "Requested file action pending further information.");
}

Awaitable rnto(Session& s, std::string param) {
    const std::string path = s.BuildPath(param);
    Context ctx = s.NewContext("RNTO", param);
    Driver& driver = *s.GetOptions().Driver;
    // Without RNFR the source is empty and the driver refuses it.
    const std::string from = s.renameFrom;
    const base::Error err = co_await s.Blocking([&] { return driver.Rename(ctx, from, path); });
    s.renameFrom.clear();
    if (err) {
        co_await s.WriteMessage(550, "Action not taken: " + err.message());
    } else {
        co_await s.WriteMessage(250, "File renamed");
    }
}

Awaitable size(Session& s, std::string param) {
    const std::string path = s.BuildPath(param);
    Context ctx = s.NewContext("SIZE", param);
    Driver& driver = *s.GetOptions().Driver;
    const auto info = co_await s.Blocking([&] { return driver.Stat(ctx, path); });
    if (!info) {
        base::logf("Size: error(%s)", info.error());
        co_await s.WriteMessage(450, base::format("path %s not found", param));
        co_return;
    }
    co_await s.WriteMessage(213, base::format("%d", info->Size));
}

Awaitable mdtm(Session& s, std::string param) {
    const std::string path = s.BuildPath(param);
    Context ctx = s.NewContext("MDTM", param);
    Driver& driver = *s.GetOptions().Driver;
    const auto info = co_await s.Blocking([&] { return driver.Stat(ctx, path); });
    if (!info) {
        co_await s.WriteMessage(450, "File not available");
        co_return;
    }
    co_await s.WriteMessage(213, modifyTime(info->ModTime));
}

}  // namespace tessaline::ftpserver::handlers
