#include "base/format.hpp"
#include "base/strings.hpp"
#include "ftpserver/handlers.hpp"
#include "ftpserver/session.hpp"
#include "ftpserver/text.hpp"

namespace tessaline::ftpserver::handlers {

Awaitable user(Session& s, std::string param) {
    s.reqUser = param;
    Context ctx = s.NewContext("USER", param);
    s.Notify([&](Notifier& n) { n.BeforeLoginUser(ctx, param); });
    co_await s.WriteMessage(331, "User name ok, password required");
}

Awaitable pass(Session& s, std::string param) {
    Context ctx = s.NewContext("PASS", param);
    const Options& opts = s.GetOptions();
    // A driver that checks passwords itself takes precedence.
    Auth* checker = dynamic_cast<Auth*>(opts.Driver.get());
    if (!checker) checker = opts.Auth.get();
    const std::string name = s.reqUser;
    base::Result<bool> verdict = base::fail(base::Error("no password checker"));
    // A password check takes a bcrypt comparison, far longer than the
    // session should wait for it without returning to its executor.
    if (checker) verdict = co_await s.Server().Pool().Run([&] { return checker->CheckPasswd(ctx, name, param); });
    const bool accepted = verdict && *verdict;
    const base::Error err = verdict ? base::Error() : verdict.error();
    s.Notify([&](Notifier& n) { n.AfterUserLogin(ctx, name, param, accepted, err); });
    if (err) {
        co_await s.WriteMessage(550, "Checking password error");
    } else if (accepted) {
        s.user = name;
        s.reqUser.clear();
        co_await s.WriteMessage(230, "Password ok, continue");
    } else {
        co_await s.WriteMessage(530, "Incorrect password, not logged in");
    }
}

Awaitable quit(Session& s, std::string) {
    co_await s.WriteMessage(221, "Goodbye");
    s.Close();
}

Awaitable noop(Session& s, std::string) { co_await s.WriteMessage(200, "OK"); }

Awaitable allo(Session& s, std::string) { co_await s.WriteMessage(202, "Obsolete"); }

Awaitable syst(Session& s, std::string) { co_await s.WriteMessage(215, "UNIX Type: L8"); }

Awaitable type(Session& s, std::string param) {
    // Every transfer is binary whatever the client picks.
    const std::string t = base::toUpper(param);
    if (t == "A") {
        co_await s.WriteMessage(200, "Type set to ASCII");
    } else if (t == "I") {
        co_await s.WriteMessage(200, "Type set to binary");
    } else {
        co_await s.WriteMessage(500, "Invalid type");
    }
}

Awaitable stru(Session& s, std::string param) {
    if (base::toUpper(param) == "F") {
        co_await s.WriteMessage(200, "OK");
    } else {
        co_await s.WriteMessage(504, "STRU is an obsolete command");
    }
}

Awaitable mode(Session& s, std::string param) {
    if (base::toUpper(param) == "S") {
        co_await s.WriteMessage(200, "OK");
    } else {
        co_await s.WriteMessage(504, "MODE is an obsolete command");
    }
}

Awaitable clnt(Session& s, std::string param) {
    s.clientSoft = param;
    co_await s.WriteMessage(200, "OK");
}

Awaitable feat(Session& s, std::string) { co_await s.WriteMessageMultiline(211, s.Server().Features()); }

Awaitable opts(Session& s, std::string param) {
    const auto words = fields(param);
    if (words.size() == 2 && base::equalFold(words[0], "UTF8")) {
        if (base::equalFold(words[1], "ON")) {
            co_await s.WriteMessage(200, "UTF8 mode enabled");
        } else {
            co_await s.WriteMessage(550, "Unsupported non-utf8 mode");
        }
        co_return;
    }
    co_await s.WriteMessage(550, "Unknow params");
}

Awaitable pwd(Session& s, std::string) {
    co_await s.WriteMessage(257, "\"" + s.curDir + "\" is the current directory");
}

Awaitable auth(Session& s, std::string param) {
    // TLS is started once; a second AUTH would nest TLS inside TLS.
    if (param != "TLS" || !s.Server().TLSConfig() || s.tls) {
        co_await s.WriteMessage(550, "Action not taken");
        co_return;
    }
    co_await s.WriteMessage(234, "AUTH command OK");
    if (base::Error err = co_await s.UpgradeToTLS())
        s.Server().Log().Printf(s.ID(), "Error upgrading connection to TLS %v", err);
}

Awaitable pbsz(Session& s, std::string param) {
    if (s.tls && param == "0") {
        co_await s.WriteMessage(200, "OK");
    } else {
        co_await s.WriteMessage(550, "Action not taken");
    }
}

Awaitable prot(Session& s, std::string param) {
    // Passive data connections follow the control connection, so the level
    // is only acknowledged.
    if (!s.tls) {
        co_await s.WriteMessage(550, "Action not taken");
    } else if (param == "P") {
        co_await s.WriteMessage(200, "OK");
    } else {
        co_await s.WriteMessage(536, "Only P level is supported");
    }
}

Awaitable notTaken(Session& s, std::string) { co_await s.WriteMessage(550, "Action not taken"); }

Awaitable rest(Session& s, std::string param) {
    const RestOffset offset = parseRestOffset(param);
    s.lastFilePos = offset.value;
    if (!offset.ok) {
        co_await s.WriteMessage(551, "File not available");
        co_return;
    }
    co_await s.WriteMessage(350, base::format("Start transfer from %d", offset.value));
}

}  // namespace tessaline::ftpserver::handlers
