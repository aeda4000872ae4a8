// One control connection: greets, reads command lines within the limits,
// dispatches them through the command table and answers. Everything of a
// session runs on its connection's strand; drivers called by its commands
// may use the session's accessors from the blocking thread they run on,
// since the session waits for them meanwhile.
#pragma once

#include <any>
#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "ftpserver/conn.hpp"
#include "ftpserver/datasocket.hpp"
#include "ftpserver/driver.hpp"
#include "ftpserver/server.hpp"

namespace boost::asio::ssl {
template <typename Stream>
class stream;
}

namespace tessaline::ftpserver {

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<ftpserver::Server> server, std::string id, ConnPtr conn);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The control loop; with `implicitTLS` the connection starts with a
    // TLS handshake.
    boost::asio::awaitable<void> Serve(bool implicitTLS);

    // --- For drivers, checkers and notifiers ---
    const std::string& ID() const { return id; }
    // The client's address, host:port.
    const std::string& RemoteAddr() const { return remoteAddr; }
    const std::string& LoginUser() const { return user; }
    bool IsLogin() const { return !user.empty(); }
    const std::string& PublicIP() const { return server->GetOptions().PublicIP; }
    const Options& GetOptions() const { return server->GetOptions(); }
    ftpserver::Server& Server() const { return *server; }
    std::string BuildPath(std::string_view param) const;
    // Ends the session: the control connection closes at once, the session
    // task finishes after the command in progress. Safe from any thread.
    void Close();
    std::unordered_map<std::string, std::any> Data;  // for the driver's use

    // --- For commands, on the session's strand ---
    boost::asio::awaitable<void> WriteMessage(int code, std::string_view text);
    boost::asio::awaitable<void> WriteMessageMultiline(int code, std::string_view text);
    // A context for one call into the plug-ins.
    Context NewContext(std::string cmd, std::string param);
    // Calls `fn` on every notifier in registration order.
    template <typename F>
    void Notify(F&& fn) {
        for (const auto& n : server->Notifiers()) fn(*n);
    }
    // Runs a storage call, which may block, on the server's blocking
    // threads; most take microseconds, and the session waits for those
    // without a round through its executor (BlockingPool::RunShort).
    template <typename F>
    auto Blocking(F fn) {
        return server->Pool().RunShort(std::move(fn));
    }
    // The TLS handshake after AUTH TLS has been answered.
    boost::asio::awaitable<base::Error> UpgradeToTLS();
    boost::asio::any_io_executor Executor();

    // Data connections.
    void CloseDataConn();
    // While one lives, a closed control connection (a killed session,
    // sharing stopped) interrupts the data connection's transfer, which
    // otherwise would go on as long as the client sends or reads.
    class TransferWatch {
    public:
        struct State;
        explicit TransferWatch(std::shared_ptr<State> state_) : state(std::move(state_)) {}
        TransferWatch(const TransferWatch&) = delete;
        TransferWatch& operator=(const TransferWatch&) = delete;
        ~TransferWatch();

    private:
        friend class Session;
        static void tick(const std::shared_ptr<State>& state, std::weak_ptr<Session> session);

        std::shared_ptr<State> state;
    };
    TransferWatch WatchTransfer();
    // Prepares a passive data connection; it becomes the data connection.
    boost::asio::awaitable<base::Result<std::shared_ptr<DataSocket>>> NewPassiveSocket();
    // Connects back to the client.
    boost::asio::awaitable<base::Result<std::shared_ptr<DataSocket>>> NewActiveSocket(std::string host, int port);
    // False when the target is refused; the refusal has been answered.
    boost::asio::awaitable<bool> ValidateActiveTarget(const std::string& host, int port);
    // The address PASV announces.
    std::string PassiveListenIP() const;
    // Sends a listing over the data connection, closes it and answers 226.
    boost::asio::awaitable<void> SendOutofbandData(std::string_view data);
    // The start of a small download, read without waiting for the disk:
    // all of it when the page cache holds it, or what it holds of it. Its
    // end is only read once the bytes before it are sent, since reaching it
    // completes the download.
    struct ReadAhead {
        std::vector<char> bytes;
        bool cached = false;  // the download is read from the page cache
        bool whole = false;   // `bytes` are all the file held when it opened
    };
    // Reads ahead a download of `expected` more bytes, on the session's own
    // thread; nothing under a rate limit, which paces on the blocking
    // thread where an interruption cuts the pause short.
    ReadAhead ReadAheadNow(DownloadReader& reader, int64_t expected);
    // Copies the bytes read ahead, then the rest of the download, into the
    // data connection; answers 226 and closes it on success. On failure
    // the data connection is closed, nothing is answered and the error is
    // returned with the bytes sent.
    boost::asio::awaitable<base::Error> SendOutofBandDataWriter(DownloadReader& reader, const ReadAhead& ahead,
                                                                int64_t& sent);
    const boost::asio::ip::tcp::endpoint& LocalEndpoint() const { return localEndpoint; }

    // Protocol state, on the session's strand.
    std::string curDir = "/";
    std::string reqUser;
    std::string user;
    std::string renameFrom;
    int64_t lastFilePos = -1;
    std::string preCommand;
    bool tls = false;
    std::string clientSoft;
    std::shared_ptr<DataSocket> dataConn;

private:
    using TLSStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;

    // Reads one line of at most `limit` bytes including its line feed.
    boost::asio::awaitable<base::Result<std::string>> readControlLine(size_t limit);
    boost::asio::awaitable<std::tuple<boost::system::error_code, size_t>> readSome(std::span<char> buffer);
    boost::asio::awaitable<void> writeRaw(std::string_view bytes);
    // True when the line was dispatched, false when it was refused.
    boost::asio::awaitable<bool> receiveLine(std::string_view line);
    boost::asio::awaitable<bool> execute(Command& cmd, const std::string& name, std::string param);
    boost::asio::awaitable<base::Error> handshake();
    // A download sent in full: the data connection closes, 226 answers.
    boost::asio::awaitable<base::Error> finishDownload(int64_t sent);
    base::Error readError(const boost::system::error_code& ec, bool timedOut) const;
    void finish();

    const std::shared_ptr<ftpserver::Server> server;
    const std::string id;
    const ConnPtr conn;
    std::unique_ptr<TLSStream> tlsStream;
    std::array<char, 4096> readBuffer{};
    size_t readStart = 0;
    size_t readEnd = 0;
    Deadline readDeadline;
    std::shared_ptr<TransferWatch::State> watch;  // made by the first transfer
    boost::asio::ip::tcp::endpoint localEndpoint;
    boost::asio::ip::tcp::endpoint remoteEndpoint;
    std::string remoteAddr;
    std::string localAddr;
    // The client's end of the stream was seen (by the TLS layer, say): a
    // socket read after it would wait for nothing.
    bool inputEnded = false;
    std::atomic<bool> closed{false};
};

}  // namespace tessaline::ftpserver
