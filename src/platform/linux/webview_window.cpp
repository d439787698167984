// A GTK window holding a WebKit view of the embedded page, and the page bridge.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fmt/format.h>

#include "platform/linux/desktop.h"
#include "platform/system_tools.h"

namespace vellora::platform::linux {
namespace {

// The custom scheme that the web context serves from the application's assets; page_url, on_policy
// and make_web_context all rely on this one name.
constexpr const char* kScheme = "vellora";

std::string page_url(const std::string& relative) {
  std::string path = relative;
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  return std::string(kScheme) + "://localhost/" + path;
}

// JSON text as a JavaScript string literal (ASCII only, so that U+2028 and
// the like cannot end a line inside it).
std::string js_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Answers each vellora: request from the asset store of the runtime given as user data at
// registration; an empty or "/" path means /index.html, and a missing asset finishes the request
// with a not-found error.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* rt = static_cast<GtkRuntime*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  if (path.empty() || path == "/") path = "/index.html";
  auto content = rt->context().assets.get(path);
  if (!content) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", content.error().long_form().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // g_bytes_new copies the content, so the response does not depend on `content` after return; the
  // three local references are dropped once the request is finished.
  GBytes* bytes = g_bytes_new(content->data(), content->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(content->size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime_type_for(path).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

class WebviewWindow;

// Events to the page of one window.
// Both are held weakly: handles (and so the sinks) may outlive the run.
class PageSink : public EventSink {
 public:
  PageSink(std::weak_ptr<RuntimeBase> rt, std::weak_ptr<WebviewWindow> window)
      : rt_(std::move(rt)), window_(std::move(window)) {}
  void deliver(const Event& event) override;

 private:
  std::weak_ptr<RuntimeBase> rt_;
  std::weak_ptr<WebviewWindow> window_;
};

// One toplevel GTK window holding a WebKit view; make_webview_window calls build and then
// connect_events. The public queries run their GTK calls on the loop thread through on_loop, and
// the signal handlers receive `this` as user data.
class WebviewWindow : public Window, public std::enable_shared_from_this<WebviewWindow> {
 public:
  // Only the label is kept here; the widgets are created by build.
  WebviewWindow(GtkRuntime& rt, const WindowConfig& config) : rt_(rt), label_(config.label) {}

  // Runs its cleanup only when on_destroy has not already nulled window_; handlers are
  // disconnected before gtk_widget_destroy so the destroy signal does not reach on_destroy, and
  // the final unref drops the reference taken in build.
  ~WebviewWindow() override {
    if (window_ != nullptr) {
      g_signal_handlers_disconnect_by_data(window_, this);
      if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
      if (content_ != nullptr) g_signal_handlers_disconnect_by_data(content_, this);
      gtk_widget_destroy(window_);
      g_object_unref(window_);
    }
  }

  Status build(const WindowConfig& config);

  // The page hears the application's events from now until the window is destroyed.
  void connect_events() {
    // weak_from_this needs the window already held by a shared_ptr, which is why this is a
    // separate step after make_shared and not part of the constructor.
    sink_ = std::make_shared<PageSink>(rt_.weak_from_this(), weak_from_this());
    rt_.app().core().add_sink(sink_);
  }

  const std::string& label() const override { return label_; }
  AppHandle app() const override { return rt_.app(); }

  Status show() override {
    // The lambda captures by reference; run_sync waits for it, so the captures stay valid.
    return on_loop([&] { gtk_widget_show(window_); });
  }
  Status hide() override {
    return on_loop([&] { gtk_widget_hide(window_); });
  }
  Status set_focus() override {
    return on_loop([&] {
      gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
      if (GdkWindow* gdk = gtk_widget_get_window(window_)) gdk_window_focus(gdk, GDK_CURRENT_TIME);
    });
  }
  Result<bool> is_visible() override {
    bool visible = false;
    auto ok = on_loop([&] { visible = gtk_widget_get_visible(window_); });
    if (!ok) return fail(ok.error());
    return visible;
  }

  Result<PhysicalPosition> outer_position() override {
    PhysicalPosition p;
    auto ok = on_loop([&] { p = position_now(); });
    if (!ok) return fail(ok.error());
    return p;
  }
  Result<PhysicalSize> outer_size() override {
    PhysicalSize s;
    auto ok = on_loop([&] { s = size_now(); });
    if (!ok) return fail(ok.error());
    return s;
  }
  // Physical pixels are divided by the scale to give GTK's logical pixels; e.g. (300, 200) at
  // scale 2 moves to (150, 100), and integer division drops odd pixels.
  Status set_position(PhysicalPosition p) override {
    return on_loop([&] {
      int scale = gtk_widget_get_scale_factor(window_);
      gtk_window_move(GTK_WINDOW(window_), p.x / scale, p.y / scale);
    });
  }
  Status set_size(PhysicalSize s) override {
    return on_loop([&] {
      int scale = gtk_widget_get_scale_factor(window_);
      // Each side stays at least one logical pixel; e.g. a width of 1 at scale 2 would otherwise
      // divide to 0.
      int w = std::max(1, static_cast<int>(s.width) / scale);
      int h = std::max(1, static_cast<int>(s.height) / scale);
      gtk_window_resize(GTK_WINDOW(window_), w, h);
    });
  }
  Result<double> scale_factor() override {
    int scale = 1;
    auto ok = on_loop([&] { scale = gtk_widget_get_scale_factor(window_); });
    if (!ok) return fail(ok.error());
    return static_cast<double>(scale);
  }
  // Monitor geometry comes in logical pixels and is multiplied by each monitor's own scale to give
  // physical ones.
  Result<std::vector<Monitor>> available_monitors() override {
    std::vector<Monitor> monitors;
    auto ok = on_loop([&] {
      GdkDisplay* display = gtk_widget_get_display(window_);
      int n = gdk_display_get_n_monitors(display);
      for (int i = 0; i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        GdkRectangle g;
        gdk_monitor_get_geometry(m, &g);
        int scale = gdk_monitor_get_scale_factor(m);
        Monitor out;
        // The model may be null, which leaves the name empty.
        if (const char* model = gdk_monitor_get_model(m)) out.name = model;
        out.position = {g.x * scale, g.y * scale};
        out.size = {static_cast<std::uint32_t>(g.width * scale), static_cast<std::uint32_t>(g.height * scale)};
        out.scale_factor = scale;
        monitors.push_back(std::move(out));
      }
    });
    if (!ok) return fail(ok.error());
    return monitors;
  }
  Result<Theme> theme() override {
    Theme t = Theme::Light;
    auto ok = on_loop([&] { t = rt_.effective_theme(); });
    if (!ok) return fail(ok.error());
    return t;
  }
  Status set_theme(std::optional<Theme> theme) override { return rt_.set_theme_override(theme); }

  // Loop thread.
  void run_script(const std::string& script) {
    // No callback is given, so the script's result and errors are not seen; once on_destroy has
    // nulled view_ the script is dropped.
    if (view_ != nullptr) webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  void theme_changed(Theme theme) {
    WindowEvent event(WindowEvent::Kind::ThemeChanged);
    event.theme = theme;
    rt_.dispatch_window_event(*this, event);
  }

 private:
  template <class F>
  Status on_loop(F&& f) {
    bool gone = false;
    auto ran = rt_.run_sync([&] {
      if (window_ == nullptr) {
        gone = true;
        return;
      }
      f();
    });
    if (!ran) return ran;
    if (gone) return fail("window " + label_ + " is closed");
    return {};
  }

  // GTK reports logical pixels; both readers multiply by the window's scale to give physical ones.
  PhysicalPosition position_now() {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    int scale = gtk_widget_get_scale_factor(window_);
    return {x * scale, y * scale};
  }
  PhysicalSize size_now() {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    int scale = gtk_widget_get_scale_factor(window_);
    return {static_cast<std::uint32_t>(w * scale), static_cast<std::uint32_t>(h * scale)};
  }

  // `self` in each handler is the WebviewWindow given to g_signal_connect in build.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer self);

  void handle_message(const std::string& text);

  GtkRuntime& rt_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  // The last reported values, so on_configure emits Moved and Resized only on change; last_size_
  // starts as the configured size.
  std::optional<PhysicalPosition> last_position_;
  std::optional<PhysicalSize> last_size_;
  // Kept so that on_destroy can remove the same sink from the core.
  std::shared_ptr<EventSink> sink_;
};

// Queues `script` for the window's page and never waits, so any thread may
// call it; nothing happens once the run or the window is gone.
void post_script(const std::weak_ptr<RuntimeBase>& weak_rt, std::weak_ptr<WebviewWindow> weak, std::string script) {
  auto rt = weak_rt.lock();
  if (!rt) return;
  // The window is locked again on the loop thread, when the script runs, since it may close
  // between posting and running.
  rt->post([weak = std::move(weak), script = std::move(script)] {
    if (auto w = weak.lock()) w->run_script(script);
  });
}

void PageSink::deliver(const Event& event) {
  // The window.__VELLORA__&& guard makes the call do nothing on a page without the bridge; name
  // and payload go through js_string, so neither can end the literal.
  post_script(rt_, window_,
              "window.__VELLORA__&&window.__VELLORA__.__event(" + js_string(event.name) + "," +
                  js_string(event.payload) + ")");
}

Status WebviewWindow::build(const WindowConfig& config) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Takes a reference of this object's own, released in on_destroy or in the destructor, so
  // window_ stays valid until one of them runs.
  g_object_ref_sink(window_);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, config.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(config.width), static_cast<int>(config.height));
  // Starting at the requested size means a first configure with that size emits no Resized.
  last_size_ = PhysicalSize{static_cast<std::uint32_t>(config.width), static_cast<std::uint32_t>(config.height)};
  GdkGeometry hints{};
  int mask = 0;
  // A missing minimum side becomes 0, and below a missing maximum side becomes G_MAXSHORT, so one
  // side can be bounded alone.
  if (config.min_width || config.min_height) {
    hints.min_width = static_cast<int>(config.min_width.value_or(0));
    hints.min_height = static_cast<int>(config.min_height.value_or(0));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width || config.max_height) {
    hints.max_width = static_cast<int>(config.max_width.value_or(G_MAXSHORT));
    hints.max_height = static_cast<int>(config.max_height.value_or(G_MAXSHORT));
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask != 0) gtk_window_set_geometry_hints(win, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  gtk_window_set_resizable(win, config.resizable);
  gtk_window_set_decorated(win, config.decorations);
  gtk_window_set_deletable(win, config.closable);
  gtk_window_set_skip_taskbar_hint(win, config.skip_taskbar);
  gtk_window_set_keep_above(win, config.always_on_top);
  gtk_window_set_keep_below(win, config.always_on_bottom);
  gtk_window_set_accept_focus(win, config.focusable);
  gtk_window_set_focus_on_map(win, config.focus);
  if (config.visible_on_all_workspaces) gtk_window_stick(win);
  if (config.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  // The window is moved only when both coordinates are given.
  if (config.x && config.y) gtk_window_move(win, static_cast<int>(*config.x), static_cast<int>(*config.y));
  if (config.maximized) gtk_window_maximize(win);
  if (config.fullscreen) gtk_window_fullscreen(win);

  if (GdkPixbuf* icon = rt_.window_icon()) gtk_window_set_icon(win, icon);

  content_ = webkit_user_content_manager_new();
  // The detail "vellora" matches the handler name registered next, which pages reach as
  // window.webkit.messageHandlers.vellora.
  g_signal_connect(content_, "script-message-received::vellora", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler(content_, "vellora");
  // The bridge script is injected into the top frame only, at document start, and only when the
  // context asks for the global object.
  if (rt_.context().global_object) {
    WebKitUserScript* script =
        webkit_user_script_new(page_bridge_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  }
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", rt_.web_context(), "user-content-manager",
                                       content_, nullptr));
  g_object_unref(content_);  // the view keeps it
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_policy), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

  // The page is loaded last, after every handler is connected, so no early event or message is
  // missed.
  webkit_web_view_load_uri(view_, page_url(config.url).c_str());
  if (config.visible) gtk_widget_show(window_);
  return {};
}

// Returning TRUE stops GTK from destroying the window, so a listener that prevents the close keeps
// it open.
gboolean WebviewWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<WebviewWindow*>(self);
  WindowEvent event(WindowEvent::Kind::CloseRequested);
  w->rt_.dispatch_window_event(*w, event);
  return event.is_close_prevented() ? TRUE : FALSE;
}

gboolean WebviewWindow::on_configure(GtkWidget*, GdkEvent* gdk_event, gpointer self) {
  auto* w = static_cast<WebviewWindow*>(self);
  PhysicalPosition position = w->position_now();
  // The event's own size: GTK takes it in only after this handler.
  const int scale = gtk_widget_get_scale_factor(w->window_);
  PhysicalSize size{static_cast<std::uint32_t>(gdk_event->configure.width * scale),
                    static_cast<std::uint32_t>(gdk_event->configure.height * scale)};
  // Without a window manager no configure comes at the first show, so the
  // first one may already be a change: compare with what was asked for.
  if (w->last_position_ != position) {
    w->last_position_ = position;
    WindowEvent event(WindowEvent::Kind::Moved);
    event.position = position;
    w->rt_.dispatch_window_event(*w, event);
  }
  if (w->last_size_ != size) {
    w->last_size_ = size;
    WindowEvent event(WindowEvent::Kind::Resized);
    event.size = size;
    w->rt_.dispatch_window_event(*w, event);
  }
  // FALSE lets GTK go on handling the event.
  return FALSE;
}

// Nulls the pointers first so on_loop and the destructor see the window as gone, then drops the
// reference and the sink; window_destroyed comes last because it may free `w`, and nothing after
// it may touch `w`.
void WebviewWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<WebviewWindow*>(self);
  GtkWidget* widget = w->window_;
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->content_ = nullptr;
  if (widget != nullptr) {
    g_signal_handlers_disconnect_by_data(widget, w);
    g_object_unref(widget);
  }
  if (w->sink_) w->rt_.app().core().remove_sink(w->sink_);
  w->rt_.window_destroyed(w->label_);  // may release the last reference to w
}

// Only navigation and new-window decisions are examined; others, such as responses, get WebKit's
// default handling.
gboolean WebviewWindow::on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  std::string_view target = uri ? uri : "";
  if (target.starts_with(std::string(kScheme) + ":") || target.starts_with("about:")) return FALSE;
  // Links out of the page (mail, web) go to the desktop's opener.
  webkit_policy_decision_ignore(decision);
  if (auto started = start_tool("open", {std::string(target)}); !started) {
    fmt::print(stderr, "[window] {} açılamadı: {:#}\n", target, started.error());
  }
  return TRUE;
}

void WebviewWindow::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* w = static_cast<WebviewWindow*>(self);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Messages that are not strings are dropped without an answer.
  if (!jsc_value_is_string(value)) return;
  // jsc_value_to_string returns a new copy, which is freed once it is in `message`.
  gchar* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  w->handle_message(message);
}

void WebviewWindow::handle_message(const std::string& text) {
  // With exceptions off, malformed JSON gives a discarded value, which fails is_object and is
  // dropped like any other message without an unsigned id and a text cmd.
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("id") || !message["id"].is_number_unsigned() ||
      !message.contains("cmd") || !message["cmd"].is_string()) {
    return;  // not from the bridge
  }
  const auto id = message["id"].get<std::uint64_t>();
  std::string command = message["cmd"].get<std::string>();
  std::weak_ptr<WebviewWindow> weak = weak_from_this();
  std::weak_ptr<RuntimeBase> weak_rt = rt_.weak_from_this();
  // The answer may come from any thread, also after the run has ended.
  Reply reply(command, [weak, weak_rt, id](bool ok, const std::string& json_text) {
    post_script(weak_rt, weak,
                "window.__VELLORA__&&window.__VELLORA__.__answer(" + std::to_string(id) + "," +
                    (ok ? "true" : "false") + "," + js_string(json_text) + ")");
  });
  // Missing args become an empty object; args present but not an object are rejected with an
  // answer, as the id is already known.
  nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
  if (!args.is_object()) {
    reply.reject("invalid args for command `" + command + "`: expected an object");
    return;
  }
  // label_ tells the command's handler which window asked.
  InvokeRequest request{std::move(command), std::move(args), label_, reply};
  rt_.dispatch_invoke(request);
}

}  // namespace

// Registers the scheme on the default context with `rt` as user data for serve_asset, so `rt` must
// outlive every request the context serves.
WebKitWebContext* make_web_context(GtkRuntime& rt) {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, serve_asset, &rt, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // A secure context (the clipboard API needs one) whose pages may load each other.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  return context;
}

// A failed build returns its error and drops the window before any events are connected.
Result<std::shared_ptr<Window>> make_webview_window(GtkRuntime& rt, const WindowConfig& config) {
  auto window = std::make_shared<WebviewWindow>(rt, config);
  if (auto built = window->build(config); !built) return fail(built.error());
  window->connect_events();
  return std::shared_ptr<Window>(window);
}

// Only windows that are WebviewWindow instances are told; others among the runtime's windows are
// skipped.
void notify_theme_changed(GtkRuntime& rt, Theme theme) {
  for (auto& w : rt.windows()) {
    if (auto* webview = dynamic_cast<WebviewWindow*>(w.get())) webview->theme_changed(theme);
  }
}

}  // namespace vellora::platform::linux
