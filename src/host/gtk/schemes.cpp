/*
 * Serves the web context's URL schemes. The content scheme is answered synchronously from the
 * embedded assets, and only for the content host. A custom-scheme request is converted to a
 * SchemeRequest and handed to the core, whose responder may answer later from any thread. Both
 * paths end in a PendingRequest, which turns a SchemeResponse into a WebKit response at most once
 * and fails the request if dropped unanswered; for custom schemes it is held through
 * main_thread_owned, so its final release happens on the main thread. content_type_for maps an
 * asset's extension to a content type.
 */
#include "host/gtk/schemes.hpp"

#include <optional>
#include <vector>

#include "host/gtk/backend.hpp"

namespace morvex::host::gtk {

namespace {

// One pending scheme request; finished exactly once, on the main thread.
struct PendingRequest {
    WebKitURISchemeRequest* request;  // owned reference
    bool finished = false;

    explicit PendingRequest(WebKitURISchemeRequest* r) : request(r) {}
    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;

    void finish(SchemeResponse response) {
        // A second finish, such as a late responder after the 404 below, is ignored.
        if (finished) return;
        finished = true;
        // The body is copied with g_memdup2 so the stream does not point into the SchemeResponse,
        // which dies when finish returns; the stream frees the copy with g_free.
        auto* stream = g_memory_input_stream_new_from_data(
            g_memdup2(response.body.data(), response.body.size()),
            static_cast<gssize>(response.body.size()), g_free);
        auto* resp =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
        g_object_unref(stream);
        const char* reason = soup_status_get_phrase(static_cast<guint>(response.status));
        // An empty or missing phrase for the status is passed as null rather than as an empty
        // string.
        webkit_uri_scheme_response_set_status(resp, static_cast<guint>(response.status),
                                              reason && *reason ? reason : nullptr);
        auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        std::string content_type;
        // Content-Type is kept out of the header map and set as the response's own content type;
        // if several are given, the last one wins. Other names are appended as they come,
        // duplicates included.
        for (auto& [name, value] : response.headers) {
            if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0)
                content_type = value;
            else
                soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
        if (!content_type.empty())
            webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
        webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, resp);
        g_object_unref(resp);
    }

    ~PendingRequest() {
        if (!finished) {
            // A responder dropped without an answer must not leave the page loading forever.
            GError* error =
                g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the request was not answered");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
        }
        // The reference taken when the request was wrapped is released whether it was answered or
        // failed.
        g_object_unref(request);
    }
};

SchemeRequest to_scheme_request(WebKitURISchemeRequest* request) {
    SchemeRequest out;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // A request without a method counts as GET; headers keep their order, with a missing value
    // stored as empty.
    out.method = method ? method : "GET";
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    out.uri = uri ? uri : "";
    if (auto* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter it;
        soup_message_headers_iter_init(&it, headers);
        const char* name = nullptr;
        const char* value = nullptr;
        while (soup_message_headers_iter_next(&it, &name, &value))
            out.headers.emplace_back(name, value ? value : "");
    }
    if (auto* body = webkit_uri_scheme_request_get_http_body(request)) {
        char buffer[16384];
        for (;;) {
            // The body is read blocking, 16 KiB at a time, until end of stream; a read error (-1)
            // also stops it, keeping what was read so far.
            gssize n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr);
            if (n <= 0) break;
            out.body.insert(out.body.end(), buffer, buffer + n);
        }
        g_object_unref(body);
    }
    return out;
}

SchemeResponse plain_response(int status, std::string_view text) {
    SchemeResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body.assign(text.begin(), text.end());
    return r;
}

// The embedded assets, on the content host only.
void serve_content(WebKitURISchemeRequest* request, gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    // Kept on the stack: every path below answers before returning, and the destructor would fail
    // the request if none did.
    PendingRequest pending(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
    std::string path;
    bool ours = false;
    if (const char* uri = webkit_uri_scheme_request_get_uri(request)) {
        if (GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr)) {
            const char* host = g_uri_get_host(parsed);
            // Only the content host is served; any other host, an address that does not parse, or
            // no asset store ends in the 404 below.
            ours = host && kContentHost == host;
            path = g_uri_get_path(parsed);
            g_uri_unref(parsed);
        }
    }
    while (!path.empty() && path.front() == '/') path.erase(path.begin());
    if (path.empty() || path.back() == '/') path += "index.html";
    const auto& assets = backend->core().context().assets;
    std::optional<std::vector<std::uint8_t>> bytes;
    if (ours && assets) bytes = assets->get("/" + path);
    if (!bytes) {
        pending.finish(plain_response(404, "not found"));
        return;
    }
    SchemeResponse r;
    // The type is taken from the path after index.html was added, so a folder request is served as
    // HTML.
    r.headers.emplace_back("Content-Type", content_type_for(path));
    r.body = std::move(*bytes);
    pending.finish(std::move(r));
}

// A registered custom scheme; its handler may answer later, from any thread.
void serve_custom(WebKitURISchemeRequest* request, gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    const char* scheme = webkit_uri_scheme_request_get_scheme(request);
    // The request, body included, is read before the handler sees it, while WebKit's request is
    // still current.
    SchemeRequest req = to_scheme_request(request);
    auto pending = main_thread_owned(
        backend, new PendingRequest(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))));
    // Each copy of the responder shares pending, so the request stays referenced until the last
    // copy is gone; an answer off the main thread is posted there before finishing.
    SchemeResponder responder([backend, pending](SchemeResponse response) mutable {
        if (backend->on_main_thread()) {
            pending->finish(std::move(response));
            return;
        }
        backend->post([pending, response = std::move(response)]() mutable {
            pending->finish(std::move(response));
        });
    });
    // When the core does not handle the scheme, the 404 goes out at once and the responder it may
    // keep finds the request already finished.
    if (!backend->core().handle_scheme(scheme ? scheme : "", req, std::move(responder)))
        pending->finish(plain_response(404, "not found"));
}

void register_one(WebKitWebContext* context, const std::string& scheme,
                  WebKitURISchemeRequestCallback serve, GtkBackend& backend) {
    // The backend is passed as user data with no destroy notify, so it has to outlive the context
    // for the handlers above to use it.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, &backend, nullptr);
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace

void register_schemes(WebKitWebContext* context, GtkBackend& backend) {
    register_one(context, std::string(kContentScheme), serve_content, backend);
    for (auto& scheme : backend.core().custom_schemes())
        register_one(context, scheme, serve_custom, backend);
}

std::string content_type_for(std::string_view path) {
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    std::string ext;
    // The extension is what follows the last dot, and only when that dot comes after the last
    // slash: "a.b/file" has none, "x/app.JS" gives "js". Matching ignores case; an unlisted
    // extension or none gives application/octet-stream.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
        ext = std::string(path.substr(dot + 1));
    for (auto& c : ext) c = static_cast<char>(g_ascii_tolower(c));
    static const std::pair<const char*, const char*> kTypes[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"txt", "text/plain; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/vnd.microsoft.icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"wasm", "application/wasm"},
    };
    for (auto& [e, type] : kTypes)
        if (ext == e) return type;
    return "application/octet-stream";
}

}  // namespace morvex::host::gtk
