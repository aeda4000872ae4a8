#include "ftpserver/handlers.hpp"
#include "ftpserver/options.hpp"

namespace tessaline::ftpserver {

namespace {

using Handler = boost::asio::awaitable<void> (*)(Session&, std::string);

class builtinCommand final : public Command {
public:
    builtinCommand(Handler fn_, bool needsParam_, bool needsLogin_, bool listed_)
        : fn(fn_), needsParam(needsParam_), needsLogin(needsLogin_), listed(listed_) {}

    boost::asio::awaitable<void> Execute(Session& sess, std::string param) override {
        return fn(sess, std::move(param));
    }
    bool IsExtend() const override { return listed; }
    bool RequireAuth() const override { return needsLogin; }
    bool RequireParam() const override { return needsParam; }

private:
    const Handler fn;
    const bool needsParam;
    const bool needsLogin;
    const bool listed;
};

}  // namespace

CommandTable DefaultCommands() {
    enum Flags { none = 0, param = 1, login = 2, feat = 4 };
    CommandTable table;
    auto add = [&table](const char* name, Handler fn, int flags) {
        auto cmd = std::make_shared<builtinCommand>(fn, flags & param, flags & login, flags & feat);
        table[name] = cmd;
        return cmd;
    };
    using namespace handlers;
    add("ADAT", notTaken, param | login);
    add("ALLO", allo, none);
    add("APPE", appe, param | login);
    add("AUTH", auth, param);
    add("CCC", notTaken, param | login);
    table["XCUP"] = add("CDUP", cdup, login);
    add("CLNT", clnt, feat);
    add("CONF", notTaken, param | login);
    table["XCWD"] = add("CWD", cwd, param | login);
    add("DELE", dele, param | login);
    add("ENC", notTaken, param | login);
    add("EPRT", eprt, param | login | feat);
    add("EPSV", epsv, login | feat);
    add("FEAT", handlers::feat, none);
    add("LIST", list, login);
    add("LPRT", lprt, param | login | feat);
    add("MDTM", mdtm, param | login);
    add("MIC", notTaken, param | login);
    table["XMKD"] = add("MKD", mkd, param | login);
    add("MLSD", mlsd, login);
    add("MLST", mlst, login | feat);
    add("MODE", mode, param | login);
    add("NLST", nlst, login);
    add("NOOP", noop, none);
    add("OPTS", opts, none);
    add("PASS", pass, param);
    add("PASV", pasv, login);
    add("PBSZ", pbsz, param);
    add("PORT", port, param | login);
    add("PROT", prot, param);
    table["XPWD"] = add("PWD", pwd, login);
    add("QUIT", quit, none);
    add("REST", rest, param | login);
    add("RETR", retr, param | login);
    add("RMD", rmd, param | login);
    add("RNFR", rnfr, param | login);
    add("RNTO", rnto, param | login);
    add("SIZE", size, param | login);
    add("STAT", stat, login);
    add("STOR", stor, param | login);
    add("STRU", stru, param | login);
    add("SYST", syst, login);
    add("TYPE", type, login);
    add("USER", user, param);
    add("XRMD", xrmd, param | login);
    return table;
}

}  // namespace tessaline::ftpserver
