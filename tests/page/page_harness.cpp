// The window's page as the program ships it (dist/ embedded and served by
// the real desktop shell, the real page bridge, WebKitGTK) with a scripted
// backend in place of the system's commands. A test drives it over a Unix
// socket with one JSON object per line:
//
//   test -> harness
//     {"op":"answer","cmd":C,"value":V}        every call of C answers V
//     {"op":"answer","cmd":C,"error":"text"}   every call of C is rejected
//     {"op":"answer","cmd":C,"hold":true}      calls of C wait for a later answer
//       (an "args" object makes an answer apply only to calls with exactly
//        those arguments; a call nothing answers waits, too)
//     {"op":"emit","event":E,"payload":P}      an event, as the system emits it
//     {"op":"eval","id":N,"js":"expression"}   evaluated in the page
//     {"op":"snapshot","id":N,"path":"f.png"}  the visible page as PNG
//     {"op":"quit"}
//   harness -> test
//     {"op":"ready","xid":N}                   the window is shown and focused
//     {"op":"call","cmd":C,"args":{…}}         the page called a command
//     {"op":"eval","id":N,"ok":true,"value":V} / {"op":"eval","id":N,"ok":false,"error":"…"}
//     {"op":"snapshot","id":N,"ok":true}
//
//   page_harness SOCKET_PATH
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assets/dist_assets.h"
#include "json_lines.h"
#include "platform/builder.h"
#include "shell/context.h"

// Last: Xlib defines Status as a macro.
#include <gdk/gdkx.h>
#undef Status

using namespace vellora;
using nlohmann::json;

namespace {

struct Answer {
  std::string cmd;
  std::optional<json> args;  // none: any arguments
  enum class Kind { Value, Error, Hold } kind = Kind::Hold;
  json value;
  std::string error;
};

struct HeldCall {
  std::string cmd;
  json args;
  platform::Reply reply;
};

class Harness {
 public:
  explicit Harness(int fd) : fd_(fd) {}

  // Loop thread, from the setup hook: find the page's view, show the window,
  // start reading the test's lines.
  Status attach(const platform::AppHandle& app) {
    app_ = app;
    view_ = find_view();
    if (view_ == nullptr) return fail("the page's web view is missing");
    auto window = app.get_window("main");
    if (!window) return fail("window main is missing");
    (void)window->show();
    (void)window->set_focus();
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view_));
    const auto xid = static_cast<unsigned long>(gdk_x11_window_get_xid(gtk_widget_get_window(toplevel)));
    g_unix_fd_add(fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, this);
    send({{"op", "ready"}, {"xid", xid}});
    return {};
  }

  // Loop thread: a command from the page.
  void on_call(platform::InvokeRequest& request) {
    send({{"op", "call"}, {"cmd", request.command}, {"args", request.args}});
    const Answer* answer = find_answer(request.command, request.args);
    if (answer == nullptr || answer->kind == Answer::Kind::Hold) {
      held_.push_back({request.command, request.args, request.reply});
      return;
    }
    deliver(*answer, request.reply);
  }

 private:
  static GtkWidget* find_child_view(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget)) return widget;
    if (!GTK_IS_BIN(widget)) return nullptr;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
    return child ? find_child_view(child) : nullptr;
  }

  static WebKitWebView* find_view() {
    GList* toplevels = gtk_window_list_toplevels();
    WebKitWebView* found = nullptr;
    for (GList* l = toplevels; l != nullptr && found == nullptr; l = l->next) {
      if (GtkWidget* view = find_child_view(GTK_WIDGET(l->data))) found = WEBKIT_WEB_VIEW(view);
    }
    g_list_free(toplevels);
    return found;
  }

  const Answer* find_answer(const std::string& cmd, const json& args) const {
    const Answer* generic = nullptr;
    for (auto it = answers_.rbegin(); it != answers_.rend(); ++it) {
      if (it->cmd != cmd) continue;
      if (it->args && *it->args == args) return &*it;
      if (!it->args && generic == nullptr) generic = &*it;
    }
    return generic;
  }

  static void deliver(const Answer& answer, const platform::Reply& reply) {
    if (answer.kind == Answer::Kind::Error) {
      reply.reject(answer.error);
    } else {
      reply.resolve(answer.value);
    }
  }

  void set_answer(const json& line) {
    Answer answer;
    answer.cmd = line.at("cmd").get<std::string>();
    if (line.contains("args")) answer.args = line["args"];
    if (line.contains("error")) {
      answer.kind = Answer::Kind::Error;
      answer.error = line["error"].get<std::string>();
    } else if (line.value("hold", false)) {
      answer.kind = Answer::Kind::Hold;
    } else {
      answer.kind = Answer::Kind::Value;
      answer.value = line.value("value", json());
    }
    answers_.push_back(std::move(answer));
    // Calls that waited for this answer get it now, in the order they came.
    std::deque<HeldCall> still;
    for (auto& call : held_) {
      const Answer* a = find_answer(call.cmd, call.args);
      if (a == nullptr || a->kind == Answer::Kind::Hold) {
        still.push_back(std::move(call));
      } else {
        deliver(*a, call.reply);
      }
    }
    held_ = std::move(still);
  }

  void evaluate(const json& line) {
    auto* pending = new Pending{this, line.at("id").get<long>(), ""};
    const std::string js = line.at("js").get<std::string>();
    webkit_web_view_evaluate_javascript(view_, js.c_str(), -1, nullptr, nullptr, nullptr, on_evaluated, pending);
  }

  void snapshot(const json& line) {
    auto* pending = new Pending{this, line.at("id").get<long>(), line.at("path").get<std::string>()};
    webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 on_snapshot, pending);
  }

  struct Pending {
    Harness* self;
    long id;
    std::string path;
  };

  static void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    json reply = {{"op", "eval"}, {"id", pending->id}};
    if (value == nullptr) {
      reply["ok"] = false;
      reply["error"] = error ? error->message : "unknown";
      if (error) g_error_free(error);
    } else {
      char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
      reply["ok"] = true;
      reply["value"] = text ? json::parse(text, nullptr, false) : json();
      g_free(text);
      g_object_unref(value);
    }
    pending->self->send(reply);
    delete pending;
  }

  static void on_snapshot(GObject* view, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
    json reply = {{"op", "snapshot"}, {"id", pending->id}};
    if (surface == nullptr) {
      reply["ok"] = false;
      reply["error"] = error ? error->message : "unknown";
      if (error) g_error_free(error);
    } else {
      const bool written = cairo_surface_write_to_png(surface, pending->path.c_str()) == CAIRO_STATUS_SUCCESS;
      reply["ok"] = written;
      if (!written) reply["error"] = "cannot write " + pending->path;
      cairo_surface_destroy(surface);
    }
    pending->self->send(reply);
    delete pending;
  }

  static gboolean on_readable(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<Harness*>(data);
    char buffer[65536];
    const ssize_t n = ::read(self->fd_, buffer, sizeof buffer);
    if (n <= 0) {
      // The test is gone.
      self->app_->exit(0);
      return G_SOURCE_REMOVE;
    }
    self->input_.append(buffer, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = self->input_.find('\n')) != std::string::npos) {
      const std::string text = self->input_.substr(0, nl);
      self->input_.erase(0, nl + 1);
      self->handle(json::parse(text));
    }
    return G_SOURCE_CONTINUE;
  }

  void handle(const json& line) {
    const std::string op = line.at("op").get<std::string>();
    if (op == "answer") {
      set_answer(line);
    } else if (op == "emit") {
      (void)app_->emit(line.at("event").get<std::string>(), line.value("payload", json()));
    } else if (op == "eval") {
      evaluate(line);
    } else if (op == "snapshot") {
      snapshot(line);
    } else if (op == "quit") {
      app_->exit(0);
    }
  }

  void send(const json& line) { testing_support::write_json_line(fd_, line); }

  int fd_;
  std::optional<platform::AppHandle> app_;
  WebKitWebView* view_ = nullptr;
  std::string input_;
  std::vector<Answer> answers_;
  std::deque<HeldCall> held_;
};

int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  path.copy(address.sun_path, path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: page_harness SOCKET_PATH\n", stderr);
    return 2;
  }
  const int fd = connect_to(argv[1]);
  if (fd < 0) {
    std::perror("page_harness: connect");
    return 1;
  }
  Harness harness(fd);
  platform::Builder builder;
  builder.setup([&harness](const platform::AppHandle& app) { return harness.attach(app); })
      .invoke_handler([&harness](const platform::AppHandle&, platform::InvokeRequest& request) {
        harness.on_call(request);
        return true;
      });
  auto code = std::move(builder).run(generated_context(assets::dist_assets()));
  if (!code) {
    std::fprintf(stderr, "page_harness: %s\n", code.error().long_form().c_str());
    return 1;
  }
  return *code;
}
