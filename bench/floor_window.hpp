// What the floor programs share: one GTK window with one WebKitGTK view,
// driven through the same automation as the program, showing
// floor://localhost/ (each floor registers that scheme, and any other, on the
// context it hands over).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace floor_window {

inline WebKitWebView* g_view = nullptr;

// Runs the window until the driver or the window ends it; takes the context.
inline int run(WebKitWebContext* context, const char* name) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                     WebKitApplicationInfo* info = webkit_application_info_new();
                     webkit_application_info_set_name(info, static_cast<const char*>(data));
                     webkit_automation_session_set_application_info(session, info);
                     webkit_application_info_unref(info);
                     g_signal_connect(session, "create-web-view",
                                      G_CALLBACK(+[](WebKitAutomationSession*, gpointer) { return g_view; }), nullptr);
                     g_object_weak_ref(
                         G_OBJECT(session), +[](gpointer, GObject*) { gtk_main_quit(); }, nullptr);
                   }),
                   const_cast<char*>(name));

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

}  // namespace floor_window
