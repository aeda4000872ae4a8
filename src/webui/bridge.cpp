#include "webui/bridge.hpp"

#include <boost/url/parse.hpp>

#include "api/http_server.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "frontend/assets.hpp"

namespace tessaline::webui {

namespace {

namespace http = boost::beast::http;

// Scripts, styles, fonts and connections from the page itself only (the
// event socket is named, since not every browser counts ws: as 'self').
std::string contentSecurityPolicy(const std::string& address) {
    return "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data:; "
           "connect-src 'self' ws://" +
           address + "; base-uri 'none'; form-action 'none'; object-src 'none'; frame-ancestors 'none'";
}

void secureHeaders(api::Reply& reply) {
    auto& m = reply.message;
    m.set("X-Content-Type-Options", "nosniff");
    m.set("Referrer-Policy", "no-referrer");
    m.set("X-Frame-Options", "DENY");
}

void refuse(api::Reply& reply, http::status status, std::string_view text) {
    api::httpError(reply, status, text);
    reply.message.set(http::field::cache_control, "no-store");
}

// A query parameter of the request target; empty when absent.
std::string queryValue(const api::Request& request, std::string_view name) {
    const auto url = boost::urls::parse_origin_form(request.message.target());
    if (!url) return "";
    const auto params = url->params();
    const auto found = params.find(name);
    return found == params.end() ? "" : std::string((*found).value);
}

class Bridge {
public:
    explicit Bridge(BridgeSetup setup)
        : setup_(std::move(setup)),
          origin_("http://" + setup_.address),
          csp_(contentSecurityPolicy(setup_.address)) {}

    void operator()(api::Request& request, api::Reply& reply) {
        secureHeaders(reply);
        const auto& m = request.message;
        if (m[http::field::host] != setup_.address) return refuse(reply, http::status::forbidden, "host not allowed");
        if (const auto origin = m.find(http::field::origin); origin != m.end() && origin->value() != origin_)
            return refuse(reply, http::status::forbidden, "origin not allowed");

        const std::string path = api::urlPath(request);
        if (path == "/api/call") return call(request, reply);
        if (path == "/api/events") return events(request, reply);
        if (path == "/api/download") return download(request, reply);
        if (path.starts_with("/api/")) return refuse(reply, http::status::not_found, "not found");
        asset(request, reply);
    }

private:
    bool tokenMatches(std::string_view given) const {
        return !given.empty() && base::constantTimeEqual(given, setup_.token);
    }

    void asset(const api::Request& request, api::Reply& reply) const {
        if (!api::isSafeMethod(request) || request.message.method() == http::verb::options)
            return refuse(reply, http::status::method_not_allowed, "method not allowed");
        const frontend::Asset* file = frontend::findAsset(api::urlPath(request));
        if (file == nullptr) return refuse(reply, http::status::not_found, "not found");
        auto& m = reply.message;
        m.result(http::status::ok);
        m.set(http::field::content_type, file->contentType);
        m.set("Content-Security-Policy", csp_);
        // The page carries the program's version; the browser must not keep
        // an old one.
        m.set(http::field::cache_control, file->path == "/index.html" ? "no-store" : "no-cache");
        m.body().assign(reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size());
        m.prepare_payload();
    }

    void call(api::Request& request, api::Reply& reply) const {
        if (request.message.method() != http::verb::post)
            return refuse(reply, http::status::method_not_allowed, "method not allowed");
        if (!tokenMatches(request.message[kTokenHeader])) return refuse(reply, http::status::forbidden, "wrong token");
        if (api::refuseOversizedBody(reply, request, kMaxCallBytes)) return;
        // Operations may block (starting sharing, bcrypt): not on an I/O thread.
        if (api::deferOnIOThread(request, reply)) return;

        base::OrderedJson body;
        try {
            body = base::OrderedJson::parse(request.message.body());
        } catch (const base::OrderedJson::exception&) {
            return refuse(reply, http::status::bad_request, "the body must be JSON");
        }
        if (!body.is_object() || !body.contains("op") || !body["op"].is_string() || !body.contains("args"))
            return refuse(reply, http::status::bad_request, "the body must be {\"op\": name, \"args\": [...]}");

        CallScope scope;
        auto result = setup_.operations->Call(body["op"].get<std::string>(), body["args"]);
        base::OrderedJson answer;
        if (result) {
            answer["result"] = std::move(*result);
            if (scope.download()) answer["download"] = "/api/download?id=" + *scope.download();
        } else {
            answer["error"] = result.error().message();
            if (scope.download()) forget(*scope.download());
        }
        api::writeJSON(reply, answer);
        reply.message.set(http::field::cache_control, "no-store");
    }

    void events(api::Request& request, api::Reply& reply) const {
        if (request.message.method() != http::verb::get)
            return refuse(reply, http::status::method_not_allowed, "method not allowed");
        if (!tokenMatches(queryValue(request, "token"))) return refuse(reply, http::status::forbidden, "wrong token");
        if (!api::isWebSocketUpgrade(request)) {
            refuse(reply, http::status::upgrade_required, "websocket upgrade required");
            reply.message.set(http::field::upgrade, "websocket");
            return;
        }
        reply.takeOver = [hub = setup_.events](net::AnyStream stream, http::request<http::string_body> message) {
            return hub->Serve(std::move(stream), std::move(message));
        };
    }

    void download(api::Request& request, api::Reply& reply) const {
        if (request.message.method() != http::verb::get)
            return refuse(reply, http::status::method_not_allowed, "method not allowed");
        if (!tokenMatches(queryValue(request, "token"))) return refuse(reply, http::status::forbidden, "wrong token");
        if (api::deferOnIOThread(request, reply)) return;  // reads a file
        const auto file = setup_.downloads->Take(queryValue(request, "id"));
        if (!file) return refuse(reply, http::status::not_found, "no such download");
        auto bytes = base::readFile(file->path);
        Downloads::Remove(*file);
        if (!bytes) {
            base::logError("Browser mode: download failed: %v", bytes.error());
            return refuse(reply, http::status::internal_server_error, "the file cannot be read");
        }
        auto& m = reply.message;
        m.result(http::status::ok);
        m.set(http::field::content_type, "application/octet-stream");
        m.set(http::field::content_disposition, "attachment; filename=\"" + file->name + "\"");
        m.set(http::field::cache_control, "no-store");
        m.body() = std::move(*bytes);
        m.prepare_payload();
    }

    void forget(const std::string& id) const {
        if (auto file = setup_.downloads->Take(id)) Downloads::Remove(*file);
    }

    // The largest call: a setup with many accounts and webhooks.
    static constexpr std::size_t kMaxCallBytes = 4 << 20;

    const BridgeSetup setup_;
    const std::string origin_;
    const std::string csp_;
};

}  // namespace

api::Handler NewBridgeHandler(BridgeSetup setup) {
    auto bridge = std::make_shared<Bridge>(std::move(setup));
    return [bridge](api::Request& request, api::Reply& reply) { (*bridge)(request, reply); };
}

BridgeServer::BridgeServer(base::Listener listener, BridgeSetup setup, const api::Limits& limits)
    : events_(setup.events), ctx_(base::Context::withCancel(base::Context::background())) {
    thread_ = std::thread([ctx = ctx_, fd = listener.fd, handler = NewBridgeHandler(std::move(setup)), limits] {
        if (auto err = api::serveHTTP(ctx, fd, nullptr, handler, limits))
            base::logError("Browser mode: the bridge stopped: %v", err);
    });
}

BridgeServer::~BridgeServer() { Stop(); }

void BridgeServer::Stop() {
    if (!thread_.joinable()) return;
    events_->CloseAll();
    ctx_->cancel();
    thread_.join();
}

}  // namespace tessaline::webui
