// The floor for the round-trip benchmark: a bare GTK window with a WebKitGTK
// view whose page (on one custom scheme) POSTs to a second custom scheme that
// answers each request with its own body, under the same automation as the
// program. The page and the echo are different origins, as the program's
// page and its IPC scheme are; the page calls `window.echo(text)`.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <initializer_list>

namespace {

constexpr char kPage[] =
    "<!doctype html><html><head><meta charset=\"UTF-8\"><title>floor</title>"
    "<script>window.echo = (text) => fetch('echo://localhost/', {method: 'POST', body: text})"
    ".then((r) => r.text());</script></head>"
    "<body><main class=\"app-shell split\">ready</main></body></html>";

WebKitWebView* g_view = nullptr;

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

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "ipc-floor");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer) { return g_view; }),
                   nullptr);
  g_object_weak_ref(
      G_OBJECT(session), +[](gpointer, GObject*) { gtk_main_quit(); }, nullptr);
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
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);

  g_view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation", TRUE, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1080, 700);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(g_view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); }),
                   window);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(g_view, "floor://localhost/");
  gtk_main();
  g_object_unref(context);
  return 0;
}
