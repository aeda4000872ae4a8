/*
 * Answers requests on the page's scheme by looking the address up among the embedded files and
 * wrapping the bytes in a stream with status and headers. The same prefix test serves this lookup
 * and the shell's navigation rules, so both agree on what belongs to the page. The shell calls
 * servePage on a new context before it loads the page, and sends events as small scripts built
 * here.
 */
#include "window/page.hpp"

#include <gio/gio.h>

#include "base/strings.hpp"

namespace tessaline::window {
namespace {

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && base::toLower(std::string(text.substr(0, prefix.size()))) == prefix;
}

void answerPageRequest(WebKitURISchemeRequest* request, gpointer) {
    const frontend::Asset* asset = pageAsset(webkit_uri_scheme_request_get_uri(request));
    if (asset == nullptr) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    // The bytes are constant data of the program: the stream never frees them.
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                                static_cast<gssize>(asset->bytes.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    const std::string contentType(asset->contentType);
    // The document's type comes from the setter, a script's or style
    // sheet's from the headers: both are given.
    webkit_uri_scheme_response_set_content_type(response, contentType.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", contentType.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(kPageContentPolicy).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
    // The response takes over the headers, so only the response and the stream are released below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

bool isPageURI(std::string_view uri) { return uri.starts_with(kPageURI); }

const frontend::Asset* pageAsset(std::string_view uri) {
    if (!isPageURI(uri)) return nullptr;
    // The path keeps its leading slash: "app://tessaline/app.js" -> "/app.js".
    return frontend::findAsset(uri.substr(kPageURI.size() - 1));
}

bool isWebURI(std::string_view uri) {
    std::string_view rest;
    if (startsWithNoCase(uri, "https://")) {
        rest = uri.substr(8);
    } else if (startsWithNoCase(uri, "http://")) {
        rest = uri.substr(7);
    } else {
        return false;
    }
    if (rest.empty() || rest.front() == '/') return false;
    // Refuses spaces, control characters and DEL anywhere in the address. The unsigned type
    // matters: as a signed char, a byte such as 0xC3 would be negative and count as below 0x20.
    for (unsigned char c : uri) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

std::string eventScript(std::string_view name, const base::OrderedJson& value) {
    // encodeJSON escapes "<", ">", "&", U+2028 and U+2029; the rest of JSON
    // is a valid script expression.
    return "window.tessalineEvent && window.tessalineEvent(" + base::encodeJSON(base::OrderedJson(name)) + ", " +
           base::encodeJSON(value) + ");";
}

void servePage(WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, kPageScheme, answerPageRequest, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          kPageScheme);
}

}  // namespace tessaline::window
