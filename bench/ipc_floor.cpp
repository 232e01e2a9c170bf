// The floor for the round-trip benchmark: a bare GTK window with a WebKitGTK
// view whose page (on one custom scheme) POSTs to a second custom scheme that
// answers each request with its own body, under the same automation as the
// program. The page and the echo are different origins, as the program's
// page and its IPC scheme are; the page calls `window.echo(text)`.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <initializer_list>

#include "floor_window.hpp"

namespace {

constexpr char kPage[] =
    "<!doctype html><html><head><meta charset=\"UTF-8\"><title>floor</title>"
    "<script>window.echo = (text) => fetch('echo://localhost/', {method: 'POST', body: text})"
    ".then((r) => r.text());</script></head>"
    "<body><main class=\"app-shell split\">ready</main></body></html>";

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, std::strlen(kPage), nullptr);
  webkit_uri_scheme_request_finish(request, stream, std::strlen(kPage), "text/html");
  g_object_unref(stream);
}

void serve_echo(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  GBytes* bytes = body ? g_input_stream_read_bytes(body, 64 * 1024, nullptr, nullptr) : g_bytes_new(nullptr, 0);
  if (body) g_object_unref(body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "floor://localhost");
  soup_message_headers_append(headers, "Content-Type", "text/plain");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"floor", "echo"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(context, "floor", serve_page, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, "echo", serve_echo, nullptr, nullptr);
  return floor_window::run(context, "ipc-floor");
}
