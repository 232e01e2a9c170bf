/*
 * Implements the shell's backend on GTK 3 and WebKitGTK: `run_loop` starts GTK and blocks in its
 * main loop until `quit`, and `create_window` builds a toplevel window holding one web view. All
 * views share one web context, made by the first `create_window`, which serves built-in page files
 * on the page scheme and IPC calls on the IPC scheme. Each window gets a heap `WindowState` that
 * its signal handlers and `windows_` point at, and the window frees it when destroyed. Policy and
 * load handlers keep the main frame on the page origin and send user-clicked web links to the
 * opener. Destroying the last window quits the loop with status 0.
 */
#include "shell/gtk/gtk_backend.hpp"

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>
#include <string>
#include <vector>

#include "gobject_ptr.hpp"
#include "ipc_transport.hpp"
#include "shell/ipc.hpp"
#include "shell/app.hpp"
#include "shell/page_files.hpp"
#include "shell/permission_check.hpp"

namespace shell::gtk {
namespace {

// An address that contains "://" is used as given; anything else is a path on the page origin,
// with a slash added when missing, so "index.html" and "/index.html" both give the same address.
std::string page_url(const WindowSettings& w) {
  if (w.url.find("://") != std::string::npos) return w.url;
  return fmt::format("{}://{}{}{}", kPageScheme, kPageHost, w.url.starts_with('/') ? "" : "/", w.url);
}

class GtkBackend;

// Per-window record, heap-allocated by create_window and deleted by the window's data destroy
// notify. Every handler connected there and the backend's windows_ list hold it by raw pointer.
// The three flags are copied from the settings so that describe can report them.
struct WindowState {
  GtkBackend* backend = nullptr;
  App* app = nullptr;
  GtkWidget* window = nullptr;    // owned by GTK's toplevel list
  WebKitWebView* view = nullptr;  // owned by the window
  std::string label;
  std::string page_url;  // the page the window was made with
  bool maximizable = true, minimizable = true, always_on_top = false;
};

// Null for a null view, and for any view without state attached, such as one not made by
// create_window.
WindowState* window_of(WebKitWebView* view) {
  return view ? static_cast<WindowState*>(g_object_get_data(G_OBJECT(view), "shell-window-state")) : nullptr;
}

// Whether `uri` is on the page origin, the one origin the main frame may show.
bool on_page_origin(const char* uri) {
  // A null address becomes an error, so it counts as off the origin. Scheme and host must match
  // exactly and the address must carry no explicit port, so the page host with any port number is
  // refused.
  auto url = uri ? Url::parse(uri) : std::unexpected(std::string());
  return url && url->scheme == kPageScheme && url->host == kPageHost && !url->port;
}

// Written without the address, which may carry a secret in its query.
constexpr const char* kRefusedNavigation = "shell: refused to take the window away from the page\n";

// Only http and https count; a null or unparseable address does not.
bool is_web_link(const char* uri) {
  auto url = uri ? Url::parse(uri) : std::unexpected(std::string());
  return url && (url->scheme == "http" || url->scheme == "https");
}

// A null state gives an empty target whose app is null; the IPC scheme answers such a target with
// 405 and the message handler drops it. The caller address is the view's current URI, or empty
// before anything loads.
IpcTarget ipc_target(WindowState* state) {
  if (!state) return {};
  const char* uri = webkit_web_view_get_uri(state->view);
  return {state->app, state->label, uri ? uri : ""};
}

// The only Backend implementation here; make_backend hands out instances. It must outlive its web
// context's signal connections and every window, since their handlers reach it through
// WindowState::backend.
class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(BackendOptions options) : options_(std::move(options)) {}

  ~GtkBackend() override {
    // Signal handlers that point at this object go before it does.
    if (context_) g_signal_handlers_disconnect_by_data(context_.get(), this);
  }

  // Blocks until quit calls gtk_main_quit, then returns the status given to that call.
  int run_loop(App& app) override {
    app_ = &app;
    if (!gtk_init_check(nullptr, nullptr)) app.setup_failed("cannot open a display for the window");
    // The windows are made once the loop runs, as the loop's first act.
    post_to_main([this] { app_->on_loop_ready(); });
    gtk_main();
    return exit_status_;
  }

  // The task is moved to the heap and runs once at idle, because the handler returns
  // G_SOURCE_REMOVE. GLib then calls the destroy notify, which deletes it, and does the same if
  // the source is removed without running.
  void post_to_main(std::function<void()> task) override {
    auto* closure = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        closure, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // The status is stored before the loop is told to stop, so run_loop returns it once gtk_main
  // unwinds.
  void quit(int status) override {
    exit_status_ = status;
    gtk_main_quit();
  }

  // The steps run in order: shared context, content manager, view, window properties, state,
  // signals, registration, and finally showing and loading. The load comes last so the first
  // decide-policy and load-changed signals already find the state connected.
  std::expected<void, std::string> create_window(App& app, const WindowSettings& w) override {
    if (auto ready = ensure_context(app); !ready) return ready;

    GPtr<WebKitUserContentManager> content = GPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    // The page's second road to the host, for when its IPC requests fail in
    // the web view itself. Its script-message signal names no frame, so the
    // handler lives in a script world of its own, which only the relay below
    // uses: the page's world and every frame see no handler.
    std::string world(ipc::kMessageWorld);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content.get(), std::string(ipc::kMessageHandler).c_str(), world.c_str());
    // With no page scripts, neither the bridge nor the relay is injected, but the message handler
    // stays registered.
    std::string scripts = app.page_scripts();
    if (!scripts.empty()) {
      // The bridge and the relay hold this run's key: only the page origin's
      // top frame gets them, never a frame and never a document of another
      // origin.
      std::string page_pattern = fmt::format("{}://{}/*", kPageScheme, kPageHost);
      const char* allow[] = {page_pattern.c_str(), nullptr};
      UserScriptPtr script =
          UserScriptPtr::adopt(webkit_user_script_new(scripts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
      webkit_user_content_manager_add_script(content.get(), script.get());
      UserScriptPtr relay = UserScriptPtr::adopt(
          webkit_user_script_new_for_world(app.relay_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), allow, nullptr));
      webkit_user_content_manager_add_script(content.get(), relay.get());
    }

    // The web context and content manager can only be chosen at construction, which is why
    // g_object_new is used. The widget is floating until gtk_container_add below sinks it into the
    // window.
    GtkWidget* view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                                     "user-content-manager", content.get(),
#ifdef SHELL_WEBDRIVER
                                                     "is-controlled-by-automation", TRUE,
#endif
                                                     nullptr));
    if (!view_widget) return std::unexpected("the web view could not be created");
    auto* view = WEBKIT_WEB_VIEW(view_widget);

    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // The setting holds the opposite of the flag: javascriptDisabled true turns scripts off.
    webkit_settings_set_enable_javascript(settings, !w.javascriptDisabled);
    if (w.userAgent) webkit_settings_set_user_agent(settings, w.userAgent->c_str());

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
    // A malformed icon is ignored, and the window keeps its default.
    set_icon(GTK_WINDOW(window), app.context().defaultWindowIcon);
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(w.width), static_cast<int>(w.height));
    gtk_window_set_resizable(GTK_WINDOW(window), w.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), w.decorations);
    gtk_window_set_deletable(GTK_WINDOW(window), w.closable);
    gtk_window_set_keep_above(GTK_WINDOW(window), w.alwaysOnTop);
    gtk_window_set_keep_below(GTK_WINDOW(window), w.alwaysOnBottom);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), w.skipTaskbar);
    gtk_window_set_accept_focus(GTK_WINDOW(window), w.focusable);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), w.focus);
    // Geometry hints are set only when some bound is given. A missing minimum becomes 0 and a
    // missing maximum G_MAXSHORT, so maxWidth 800 alone gives a maximum of 800 by G_MAXSHORT.
    if (w.minWidth || w.minHeight || w.maxWidth || w.maxHeight) {
      GdkGeometry hints{};
      int mask = 0;
      if (w.minWidth || w.minHeight) {
        hints.min_width = static_cast<int>(w.minWidth.value_or(0));
        hints.min_height = static_cast<int>(w.minHeight.value_or(0));
        mask |= GDK_HINT_MIN_SIZE;
      }
      if (w.maxWidth || w.maxHeight) {
        hints.max_width = static_cast<int>(w.maxWidth.value_or(G_MAXSHORT));
        hints.max_height = static_cast<int>(w.maxHeight.value_or(G_MAXSHORT));
        mask |= GDK_HINT_MAX_SIZE;
      }
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, static_cast<GdkWindowHints>(mask));
    }
    // A position is applied only when both x and y are given; either one alone is ignored.
    if (w.x && w.y) gtk_window_move(GTK_WINDOW(window), static_cast<int>(*w.x), static_cast<int>(*w.y));
    gtk_container_add(GTK_CONTAINER(window), view_widget);

    // page_url is stored so that load_changed can bring the main frame back to the window's own
    // page.
    auto* state =
        new WindowState{this, &app, window, view, w.label, page_url(w), w.maximizable, w.minimizable, w.alwaysOnTop};
    // The state lives as long as the window; it goes with the window's destruction.
    g_object_set_data_full(G_OBJECT(window), "shell-window-state", state,
                           [](gpointer data) { delete static_cast<WindowState*>(data); });
    // The view only borrows it, to find its window from a request.
    g_object_set_data(G_OBJECT(view), "shell-window-state", state);
    // The detail must be the same handler name as registered above, or no message reaches this
    // handler. Returning TRUE tells WebKit that the reply is taken, and receive_ipc_message keeps
    // it until the command answers.
    std::string detailed = fmt::format("script-message-with-reply-received::{}", ipc::kMessageHandler);
    g_signal_connect(content.get(), detailed.c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) -> gboolean {
                       receive_ipc_message(ipc_target(static_cast<WindowState*>(data)), value, reply);
                       return TRUE;
                     }),
                     state);
    // The app hears of the close first; on_window_destroyed then removes the state and may end the
    // loop.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* s = static_cast<WindowState*>(data);
                       s->app->on_window_closed();
                       s->backend->on_window_destroyed(s);
                     }),
                     state);
    // Static members are used as plain C callbacks, with the state as their user data.
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkBackend::decide_policy), state);
    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkBackend::load_changed), state);
    // The page's window.close() (and a WebDriver Delete Session) closes the window.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                       gtk_widget_destroy(static_cast<WindowState*>(data)->window);
                     }),
                     state);
    // windows_ keeps the order of creation; automation's create-web-view takes its front entry.
    windows_.push_back(state);

    // Maximize and fullscreen are requested before the window is shown. A window that is not
    // visible still loads its page.
    if (w.maximized) gtk_window_maximize(GTK_WINDOW(window));
    if (w.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
    if (w.visible) gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, page_url(w).c_str());
    return {};
  }

  // Removal is by pointer. Once no windows remain, the loop ends with status 0.
  void on_window_destroyed(WindowState* state) {
    std::erase(windows_, state);
    if (windows_.empty()) quit(0);
  }

  std::shared_ptr<const PlatformFolders> platform_folders() const override { return make_platform_folders(); }

  // Runs the script in every window with this label, or in none when no window matches. The result
  // is never collected, because the callback is null.
  void evaluate_script(const std::string& window_label, const std::string& script) override {
    for (WindowState* w : windows_)
      if (w->label == window_label)
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
  }

  // The first window with the label is described; an unknown label gives nullopt.
  std::optional<Json> window_state(const std::string& window_label) const override {
    for (WindowState* w : windows_)
      if (w->label == window_label) return describe(*w);
    return std::nullopt;
  }

 private:
  // Expects tightly packed 8-bit RGBA with a row of width × 4 bytes; a 16×16 icon needs exactly
  // 1024 bytes. Zero sizes or any other byte count leave the window without an icon and report no
  // error. The width is widened to size_t before the multiply.
  static void set_icon(GtkWindow* window, const Icon& icon) {
    std::size_t row = std::size_t{icon.width} * 4;
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != row * icon.height) return;
    GBytesPtr bytes = GBytesPtr::adopt(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
    GPtr<GdkPixbuf> pixbuf = GPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(row)));
    gtk_window_set_icon(window, pixbuf.get());
  }

  // The main frame stays on the page origin. A navigation action does not
  // say which frame it is for, so a frame may go anywhere, but the main
  // frame's document of another origin is refused when its answer comes, and
  // one that needs no answer (about:blank) is replaced by the page again. A
  // click on an http or https link goes to the default browser instead,
  // through the opener group as the page's own call would, so the permission
  // table and the opener's scope decide.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
      // FALSE leaves the decision to WebKit, so navigations on the origin, navigations that are
      // not link clicks, and clicks on non-web schemes go on. Only a click on an http or https
      // link off the origin is taken over here.
      if (on_page_origin(uri) || !link || !is_web_link(uri)) return FALSE;
      // Only the user's own click starts the browser; a script's click on a
      // link (a frame's included) is refused only.
      if (webkit_navigation_action_is_user_gesture(action)) state->backend->open_in_browser(*state, uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      // Subframe responses, and main-frame documents on the page origin, are let through; any
      // other main-frame document is refused and logged.
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response) || on_page_origin(uri)) return FALSE;
      std::fputs(kRefusedNavigation, stderr);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Other decision types, such as a request for a new window, keep WebKit's default.
    return FALSE;
  }

  static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    // Only a committed load matters, since a commit means the previous document has been replaced.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // The document that held the resources is gone (a navigation that is
    // refused never commits, and its page keeps them).
    state->app->on_page_load(state->label);
    // Drops any IPC body this window was receiving in parts, so a new document never continues the
    // old one's upload.
    drop_parted_body(state->label);
    // The window returns to its page only when the committed address is off the origin and the
    // window's own page is on it. A window made with an outside address is therefore never pulled
    // back. For example, an about:blank commit in a window made with "/index.html" reloads that
    // page.
    if (on_page_origin(webkit_web_view_get_uri(view)) || !on_page_origin(state->page_url.c_str())) return;
    std::fputs(kRefusedNavigation, stderr);
    webkit_web_view_load_uri(view, state->page_url.c_str());
  }

  // Builds the same opener call the page could send, with the window's label as both labels and
  // its current address as the caller. Dispatching it applies the same permission checks as a call
  // from the page.
  void open_in_browser(const WindowState& state, const char* uri) {
    const char* page = webkit_web_view_get_uri(state.view);
    Call call{"plugin:opener|open_url", Json{{"url", uri}}, {}, {state.label, state.label, page ? page : ""}};
    // Like the page's own link handling: the answer, a refusal included, is not awaited.
    state.app->dispatch(std::move(call), Responder([](Answer) {}));
  }

  // Runs its body once per backend. If creating the folder fails, context_ stays null, so the next
  // create_window tries again.
  std::expected<void, std::string> ensure_context(App& app) {
    if (context_) return {};
    std::filesystem::path data = options_.webview_data_dir;
    std::filesystem::path cache = data / "cache";
    // The storage keeps the page's session: only the user may read it.
    if (g_mkdir_with_parents(cache.c_str(), 0700) != 0)
      return std::unexpected(fmt::format("cannot create the web view's data folder {}", data.string()));
    ::chmod(data.c_str(), 0700);

    GPtr<WebKitWebsiteDataManager> manager = GPtr<WebKitWebsiteDataManager>::adopt(
        WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(),
                                                 "base-cache-directory", cache.c_str(), nullptr)));
    // The data manager is handed to the context here; the local reference goes at the end of the
    // scope.
    context_ = GPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    // Secure, so the page has crypto.subtle; CORS-enabled, so it may call other schemes.
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());
    // The first window's App becomes serve_page's data, so that App must outlive the context.
    webkit_web_context_register_uri_scheme(context_.get(), std::string(kPageScheme).c_str(), &GtkBackend::serve_page,
                                           &app, nullptr);
    // The page's commands: a different origin from the page, so CORS-enabled
    // (the answers expose their headers), and secure so that the secure page
    // may call it.
    std::string ipc_scheme(ipc::kScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, ipc_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ipc_scheme.c_str());
    // The handler finds its window through the requesting view; a view without state yields an
    // empty target, which is refused.
    webkit_web_context_register_uri_scheme(
        context_.get(), ipc_scheme.c_str(),
        +[](WebKitURISchemeRequest* request, gpointer) {
          serve_ipc_request(request, ipc_target(window_of(webkit_uri_scheme_request_get_web_view(request))));
        },
        nullptr, nullptr);

#ifdef SHELL_WEBDRIVER
    webkit_web_context_set_automation_allowed(context_.get(), TRUE);
    g_signal_connect(context_.get(), "automation-started", G_CALLBACK(&GtkBackend::on_automation_started), this);
#endif
    return {};
  }

  // An address that does not parse yields an empty host and path and ends in not found, as does
  // any host other than kPageHost or a path with no page file. The file's bytes are copied into
  // the GBytes that the response stream reads.
  static void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    auto* app = static_cast<App*>(data);
    // Built-in files go only to the shell's own host.
    GUriPtr uri = GUriPtr::adopt(g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr));
    std::string host = uri && g_uri_get_host(uri.get()) ? g_uri_get_host(uri.get()) : "";
    std::string path = uri ? g_uri_get_path(uri.get()) : "";

    std::optional<PageFile> file;
    if (host == std::string_view(kPageHost)) file = serve_page_file(*app->context().assets, path);
    if (!file) {
      GErrorPtr error = GErrorPtr::adopt(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page file"));
      webkit_uri_scheme_request_finish_error(request, error.get());
      return;
    }
    GBytesPtr bytes = GBytesPtr::adopt(g_bytes_new(file->bytes.data(), file->bytes.size()));
    GPtr<GInputStream> stream = GPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    gint64 length = static_cast<gint64>(g_bytes_get_size(bytes.get()));

    GPtr<WebKitURISchemeResponse> response =
        GPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(response.get(), file->content_type.c_str());
    SoupHeadersPtr headers = SoupHeadersPtr::adopt(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
    soup_message_headers_append(headers.get(), "Content-Type", file->content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

#ifdef SHELL_WEBDRIVER
  // Reports the configured name with version 0.1.0. create-web-view hands the driver the first
  // window's view, or null when none is open. The weak reference quits the loop once the session
  // object is finalized.
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    AppInfoPtr info = AppInfoPtr::adopt(webkit_application_info_new());
    webkit_application_info_set_name(info.get(), self->options_.automation_name.c_str());
    webkit_application_info_set_version(info.get(), 0, 1, 0);
    webkit_automation_session_set_application_info(session, info.get());
    g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) {
                       auto* backend = static_cast<GtkBackend*>(d);
                       return backend->windows_.empty() ? static_cast<WebKitWebView*>(nullptr)
                                                        : backend->windows_.front()->view;
                     }),
                     self);
    // A driver that goes away ends the program, so a killed driver never
    // leaves it running.
    g_object_weak_ref(
        G_OBJECT(session), +[](gpointer d, GObject*) { static_cast<GtkBackend*>(d)->quit(0); }, self);
  }
#endif

  // What the window and webview groups report, in physical pixels.
  Json describe(const WindowState& w) const {
    // GTK measures in logical pixels, so every size and point is multiplied by the window's scale:
    // an 800×600 view at scale 2 reports 1600×1200.
    GtkWindow* win = GTK_WINDOW(w.window);
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    int scale = gtk_widget_get_scale_factor(w.window);
    auto size = [&](int width, int height) { return Json{{"width", width * scale}, {"height", height * scale}}; };
    auto point = [&](int x, int y) { return Json{{"x", x * scale}, {"y", y * scale}}; };

    Json state;
    state["label"] = w.label;
    const char* title = gtk_window_get_title(win);
    state["title"] = title ? title : "";
    state["scaleFactor"] = static_cast<double>(scale);
    state["innerSize"] =
        size(gtk_widget_get_allocated_width(GTK_WIDGET(w.view)), gtk_widget_get_allocated_height(GTK_WIDGET(w.view)));
    // A window that has no GdkWindow yet, such as one never shown, reports no state flags.
    GdkWindowState flags = gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
    if (gdk) {
      GdkRectangle frame{};
      // The outer values come from the frame extents including decorations, and the inner position
      // from the client area's origin.
      gdk_window_get_frame_extents(gdk, &frame);
      int x = 0, y = 0;
      gdk_window_get_origin(gdk, &x, &y);
      state["outerSize"] = size(frame.width, frame.height);
      state["outerPosition"] = point(frame.x, frame.y);
      state["innerPosition"] = point(x, y);
    } else {
      // Without a GdkWindow the outer size falls back to the inner size and both positions to 0,0.
      state["outerSize"] = state["innerSize"];
      state["outerPosition"] = point(0, 0);
      state["innerPosition"] = point(0, 0);
    }
    state["maximized"] = (flags & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    state["minimized"] = (flags & GDK_WINDOW_STATE_ICONIFIED) != 0;
    state["fullscreen"] = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    state["focused"] = gtk_window_is_active(win) != FALSE;
    state["visible"] = gtk_widget_get_visible(w.window) != FALSE;
    state["decorated"] = gtk_window_get_decorated(win) != FALSE;
    state["resizable"] = gtk_window_get_resizable(win) != FALSE;
    state["closable"] = gtk_window_get_deletable(win) != FALSE;
    state["enabled"] = gtk_widget_get_sensitive(w.window) != FALSE;
    state["maximizable"] = w.maximizable;
    state["minimizable"] = w.minimizable;
    state["alwaysOnTop"] = w.always_on_top;
    gboolean dark = FALSE;
    // The theme is read from GTK's prefer-dark setting, not from the window.
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    state["theme"] = dark ? "dark" : "light";

    GdkDisplay* display = gtk_widget_get_display(w.window);
    // A null monitor becomes JSON null. Monitor values use that monitor's own scale, not the
    // window's.
    auto monitor_json = [&](GdkMonitor* m) -> Json {
      if (!m) return nullptr;
      GdkRectangle geo{}, work{};
      gdk_monitor_get_geometry(m, &geo);
      gdk_monitor_get_workarea(m, &work);
      int ms = gdk_monitor_get_scale_factor(m);
      const char* model = gdk_monitor_get_model(m);
      auto sz = [&](const GdkRectangle& r) { return Json{{"width", r.width * ms}, {"height", r.height * ms}}; };
      auto pt = [&](const GdkRectangle& r) { return Json{{"x", r.x * ms}, {"y", r.y * ms}}; };
      return {{"name", model ? Json(model) : Json(nullptr)},
              {"size", sz(geo)},
              {"position", pt(geo)},
              {"workArea", {{"position", pt(work)}, {"size", sz(work)}}},
              {"scaleFactor", static_cast<double>(ms)}};
    };
    Json monitors = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    state["monitors"] = monitors;
    state["currentMonitor"] = gdk ? monitor_json(gdk_display_get_monitor_at_window(display, gdk)) : Json(nullptr);
    state["primaryMonitor"] = monitor_json(gdk_display_get_primary_monitor(display));
    // Stays null unless the display has a default seat with a pointer.
    state["cursorPosition"] = nullptr;
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
      if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        state["cursorPosition"] = point(x, y);
      }
    }
    Json labels = Json::array();
    // Labels are listed in the order the windows were created.
    for (WindowState* other : windows_) labels.push_back(other->label);
    state["allLabels"] = labels;
    return state;
  }

  BackendOptions options_;
  // Set by run_loop.
  App* app_ = nullptr;
  // Null until the first create_window succeeds in making it.
  GPtr<WebKitWebContext> context_;
  // Live windows only, without ownership; each entry is removed when its window is destroyed.
  std::vector<WindowState*> windows_;
  int exit_status_ = 0;
};

}  // namespace

std::unique_ptr<Backend> make_backend(BackendOptions options) {
  return std::make_unique<GtkBackend>(std::move(options));
}

std::filesystem::path user_data_dir() { return g_get_user_data_dir(); }

}  // namespace shell::gtk
