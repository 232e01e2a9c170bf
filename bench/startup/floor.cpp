// The floor for the start-up benchmark: a bare GTK window with a WebKitGTK
// view loading one static page from a custom scheme, driven through the same
// automation as the program. Given a file, it serves that file's bytes as the
// page instead of its own (the benchmark hands it the program's split view as
// static markup, to tell what the page's look costs from what its script does).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

#include "../floor_window.hpp"

namespace {

constexpr char kPage[] =
    "<!doctype html><html><head><meta charset=\"UTF-8\"><title>floor</title></head>"
    "<body><main class=\"app-shell split\">ready</main></body></html>";

GBytes* g_page = nullptr;

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(g_page);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(g_page)), "text/html");
  g_object_unref(stream);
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
  int status = floor_window::run(context, "startup-floor");
  g_bytes_unref(g_page);
  return status;
}
