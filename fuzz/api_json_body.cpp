// The admin API's reader of JSON request bodies (decodeJSON), given any
// bytes as the body of a request that reached a resource.
//
// Invariants: a body either reads as one JSON value, leaving the answer
// untouched, or is answered 400 "invalid JSON body" and nothing else; a
// value read, written out again, reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/resources.hpp"
#include "check.hpp"

using tessaline::fuzz::check;
namespace api = tessaline::api;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    api::Request request;
    request.message.method(api::http::verb::post);
    request.message.target("/api/accounts");
    request.message.body().assign(reinterpret_cast<const char*>(data), size);
    request.message.prepare_payload();

    api::Reply reply;
    const auto value = api::decodeJSON(reply, request);
    if (!value) {
        check(reply.message.result() == api::http::status::bad_request &&
                  reply.message.body() == "invalid JSON body\n",
              "a body that does not read is answered 400 \"invalid JSON body\"");
        return 0;
    }
    check(reply.message.result() == api::http::status::ok && reply.message.body().empty(),
          "a body that reads leaves the answer to the resource");
    const auto again = tessaline::base::Json::parse(value->dump());
    check(again == *value, "a value read, written out again, reads back the same");
    return 0;
}
