// The built-in command handlers; the table in commands.cpp binds them to
// their names and flags.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

namespace tessaline::ftpserver {

class Session;

namespace handlers {

using Awaitable = boost::asio::awaitable<void>;

// Session and connection state (handlers_session.cpp).
Awaitable user(Session& s, std::string param);
Awaitable pass(Session& s, std::string param);
Awaitable quit(Session& s, std::string param);
Awaitable noop(Session& s, std::string param);
Awaitable allo(Session& s, std::string param);
Awaitable syst(Session& s, std::string param);
Awaitable type(Session& s, std::string param);
Awaitable stru(Session& s, std::string param);
Awaitable mode(Session& s, std::string param);
Awaitable clnt(Session& s, std::string param);
Awaitable feat(Session& s, std::string param);
Awaitable opts(Session& s, std::string param);
Awaitable pwd(Session& s, std::string param);
Awaitable auth(Session& s, std::string param);
Awaitable pbsz(Session& s, std::string param);
Awaitable prot(Session& s, std::string param);
Awaitable notTaken(Session& s, std::string param);  // CCC, ENC, MIC, CONF, ADAT
Awaitable rest(Session& s, std::string param);

// Directories and files without a data connection (handlers_files.cpp).
Awaitable cwd(Session& s, std::string param);
Awaitable cdup(Session& s, std::string param);
Awaitable mkd(Session& s, std::string param);
Awaitable rmd(Session& s, std::string param);
Awaitable xrmd(Session& s, std::string param);
Awaitable dele(Session& s, std::string param);
Awaitable rnfr(Session& s, std::string param);
Awaitable rnto(Session& s, std::string param);
Awaitable size(Session& s, std::string param);
Awaitable mdtm(Session& s, std::string param);

// Listings (handlers_list.cpp).
Awaitable list(Session& s, std::string param);
Awaitable nlst(Session& s, std::string param);
Awaitable mlsd(Session& s, std::string param);
Awaitable mlst(Session& s, std::string param);
Awaitable stat(Session& s, std::string param);

// Transfers (handlers_transfer.cpp).
Awaitable retr(Session& s, std::string param);
Awaitable stor(Session& s, std::string param);
Awaitable appe(Session& s, std::string param);

// Preparing data connections (handlers_data.cpp).
Awaitable pasv(Session& s, std::string param);
Awaitable epsv(Session& s, std::string param);
Awaitable port(Session& s, std::string param);
Awaitable eprt(Session& s, std::string param);
Awaitable lprt(Session& s, std::string param);

}  // namespace handlers
}  // namespace tessaline::ftpserver
