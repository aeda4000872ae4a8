#include "base/format.hpp"
#include "ftpserver/datastream.hpp"
#include "ftpserver/handlers.hpp"
#include "ftpserver/session.hpp"

namespace tessaline::ftpserver::handlers {

namespace {

// Hands the data connection of an upload, taken on the session's strand
// (or the failure to establish it), to the driver, which reads it right on
// its blocking thread.
class uploadReader final : public UploadReader {
public:
    explicit uploadReader(base::Result<std::shared_ptr<dataStream>> taken_) : taken(std::move(taken_)) {}

    Chunk Read(std::span<char> buffer) override {
        if (ended) return Chunk{0, true, {}};
        if (!taken) return Chunk{0, false, taken.error()};
        auto got = (*taken)->ReadDirect(buffer);
        if (!got) return Chunk{0, false, got.error()};
        ended = *got == 0;
        return Chunk{*got, ended, {}};
    }

private:
    const base::Result<std::shared_ptr<dataStream>> taken;
    bool ended = false;
};

// REST applies only to the command right after it.
void applyRestRule(Session& s) {
    if (s.preCommand != "REST") s.lastFilePos = -1;
}

Awaitable store(Session& s, std::string param, const char* name) {
    if (!s.dataConn) {
        co_await s.WriteMessage(425, "Use PORT or PASV first");
        co_return;
    }
    const std::string path = s.BuildPath(param);
    co_await s.WriteMessage(150, "Data transfer starting");
    applyRestRule(s);
    Context ctx = s.NewContext(name, param);
    Driver& driver = *s.GetOptions().Driver;
    s.Notify([&](Notifier& n) { n.BeforePutFile(ctx, path); });
    // The file opens once the client has connected, which it usually has.
    uploadReader reader(co_await TakeDirect(*s.dataConn, Direction::Read));
    const int64_t offset = s.lastFilePos;
    PutOutcome outcome;
    {
        const Session::TransferWatch watch = s.WatchTransfer();
        outcome = co_await s.Blocking([&] { return driver.PutFile(ctx, path, reader, offset); });
    }
    s.Notify([&](Notifier& n) { n.AfterFilePut(ctx, path, outcome.Written, outcome.Error); });
    s.lastFilePos = -1;
    // The client learns the outcome once its data connection is done with.
    s.CloseDataConn();
    if (outcome.Error) {
        co_await s.WriteMessage(450, "error during transfer: " + outcome.Error.message());
    } else {
        co_await s.WriteMessage(226, base::format("OK, received %d bytes", outcome.Written));
    }
}

}  // namespace

Awaitable retr(Session& s, std::string param) {
    if (!s.dataConn) {
        co_await s.WriteMessage(425, "Use PORT or PASV first");
        co_return;
    }
    const std::string path = s.BuildPath(param);
    applyRestRule(s);
    Context ctx = s.NewContext("RETR", param);
    Driver& driver = *s.GetOptions().Driver;
    s.Notify([&](Notifier& n) { n.BeforeDownloadFile(ctx, path); });
    const int64_t offset = s.lastFilePos < 0 ? 0 : s.lastFilePos;
    s.lastFilePos = -1;
    // A file whose lookup the kernel has cached opens right here; one that
    // opens on a blocking thread has the connection accepted meanwhile.
    auto opened = driver.GetFileNow(ctx, path, offset);
    if (!opened) {
        s.dataConn->Prepare();
        opened = co_await s.Blocking([&] { return driver.GetFile(ctx, path, offset); });
    }
    if (!opened) {
        // The data connection stays ready for another try.
        s.Notify([&](Notifier& n) { n.AfterFileDownloaded(ctx, path, 0, opened.error()); });
        co_await s.WriteMessage(551, "File not available");
        co_return;
    }
    const int64_t size = opened->Size;
    std::unique_ptr<DownloadReader> reader = std::move(opened->Reader);
    // The connection the client has already made is taken before the 150,
    // so that the bytes follow the 150 at once: the client, woken by the
    // 150, finds them there instead of waiting to be woken again.
    s.dataConn->Prepare();
    co_await s.WriteMessage(150, base::format("Data transfer starting %d bytes", size));
    const Session::ReadAhead ahead = s.ReadAheadNow(*reader, size - offset);
    int64_t sent = 0;
    base::Error copyError;
    {
        const Session::TransferWatch watch = s.WatchTransfer();
        copyError = co_await s.SendOutofBandDataWriter(*reader, ahead, sent);
    }
    s.Notify([&](Notifier& n) { n.AfterFileDownloaded(ctx, path, size, copyError); });
    if (copyError) co_await s.WriteMessage(551, "Error reading file");
    if (reader->ClosedAtEnd()) {
        (void)reader->Close();
    } else {
        (void)co_await s.Blocking([&] { return reader->Close(); });
    }
}

Awaitable stor(Session& s, std::string param) { return store(s, std::move(param), "STOR"); }

Awaitable appe(Session& s, std::string param) { return store(s, std::move(param), "APPE"); }

}  // namespace tessaline::ftpserver::handlers
