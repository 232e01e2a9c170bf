// The floor for the start-up benchmark: a bare GTK window with a WebKitGTK
// view loading one static page from a custom scheme, driven through the same
// automation as the program. Given a file, it serves that file's bytes as the
// page instead of its own (the benchmark hands it the program's split view as
// static markup, to tell what the page's look costs from what its script does).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr char kPage[] =
    "<!doctype html><html><head><meta charset=\"UTF-8\"><title>floor</title></head>"
    "<body><main class=\"app-shell split\">ready</main></body></html>";

WebKitWebView* g_view = nullptr;
GBytes* g_page = nullptr;

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(g_page);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(g_page)), "text/html");
  g_object_unref(stream);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "startup-floor");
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
  if (argc > 1) {
    gchar* text = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (!g_file_get_contents(argv[1], &text, &length, &error)) {
      std::fprintf(stderr, "startup_floor: %s\n", error->message);
      g_error_free(error);
      return 1;
    }
    g_page = g_bytes_new_take(text, length);
  } else {
    g_page = g_bytes_new_static(kPage, std::strlen(kPage));
  }
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "floor", serve, nullptr, nullptr);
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
  g_bytes_unref(g_page);
  return 0;
}
