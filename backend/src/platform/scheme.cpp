// The embedded page, served to the view over the velto:// scheme from the files built into the program.

#include "platform/embedded.hpp"
#include "platform/glib_ptr.hpp"
#include "platform/shell_window.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velto::platform {

void shell::load_start_page() {
    std::string uri = std::string(page_origin) + m_config.start_page;
    webkit_web_view_load_uri(m_view, uri.c_str());
}

bool shell::is_app_uri(std::string_view uri) const {
    std::string prefix = std::string(page_origin) + "/";
    return uri.substr(0, prefix.size()) == prefix;
}

void shell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<shell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const embedded_file* file = nullptr;
    if (uri && path && self->is_app_uri(uri))
        file = find_page_file(path);
    std::optional<std::string> body;
    if (file)
        body = decompress(*file);

    soup_headers_ptr headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
    soup_message_headers_append(headers.get(), "Cache-Control", "no-store");
    soup_message_headers_append(headers.get(), "X-Content-Type-Options", "nosniff");
    std::string type = "text/plain; charset=utf-8";
    int status = 200;
    const char* reason = "OK";
    if (!body) {
        body = "Not Found";
        status = 404;
        reason = "Not Found";
    } else {
        type = content_type_for(path);
        if (type.rfind("text/html", 0) == 0)
            soup_message_headers_append(headers.get(), "Content-Security-Policy", self->m_policy.c_str());
    }
    auto* text = new std::string(std::move(*body));
    gbytes_ptr bytes(g_bytes_new_with_free_func(
        text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text));
    // The stream and the response take references of their own to what they are given.
    gobject_ptr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    gobject_ptr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
    webkit_uri_scheme_response_set_status(response.get(), status, reason);
    // With headers of our own, the engine reads the type from them, not from set_content_type alone.
    soup_message_headers_replace(headers.get(), "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    // The response takes the headers over.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

} // namespace velto::platform
