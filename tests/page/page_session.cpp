/*
 * Runs the page harness as a child process and talks to it over a Unix socket in the session's own
 * directory, one JSON object per line. start listens, spawns the harness, accepts its connection,
 * sends the backend's answers and waits for the window, the start-up wizard check and a loaded
 * document. take_lines is the only reader: it sorts incoming lines into recorded calls, the window
 * id and replies keyed by id, and request, the waits and the call queries all poll through it. The
 * destructor asks the harness to quit and stops it if it does not.
 */
#include "page_session.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "json_lines.h"
#include "support/xvfb_server.h"

namespace vellora::testing_support {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Backlog 1: only the one harness connects.
Result<int> listen_at(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: " + std::string(std::strerror(errno)));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path has a fixed size and the zeroed address must keep a terminating NUL, so a path of
  // that length or more is refused.
  if (path.size() >= sizeof address.sun_path) {
    ::close(fd);
    return fail("socket path too long: " + path);
  }
  path.copy(address.sun_path, path.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return fail("cannot listen at " + path + ": " + why);
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<PageSession>> PageSession::start(const PageBackend& backend) {
  std::unique_ptr<PageSession> page(new PageSession());
  const std::string socket_path = (page->dir_.path() / "control").string();
  auto listening = listen_at(socket_path);
  if (!listening) return fail(listening.error());
  page->listen_fd_ = *listening;

  // Stdin is null; the harness reads its instructions only from the socket.
  auto child = spawn_test_child(PAGE_HARNESS, {socket_path}, {.in = process::Stdio::Null});
  if (!child) return fail(Error("cannot start the page harness").caused_by(child.error()));
  page->child_ = std::make_unique<process::Child>(std::move(*child));

  pollfd p{page->listen_fd_, POLLIN, 0};
  // Gives the harness 30 s to connect before start gives up.
  if (::poll(&p, 1, 30000) != 1) return fail("the page harness did not connect");
  page->fd_ = ::accept4(page->listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (page->fd_ < 0) return fail("accept: " + std::string(std::strerror(errno)));
  page->out_ = std::make_unique<OutputLines>(page->fd_);

  // Answers are sent before anything is awaited, so commands the page calls during start-up find
  // them; a call with no answer is held until one arrives.
  page->apply(backend);
  // One 60 s deadline covers both the window wait and the start-up wait.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (page->xid_ == 0) {
    if (std::chrono::steady_clock::now() > deadline) return fail("the page harness never showed its window");
    page->take_lines(1s);
  }
  // Start-up ends with the wizard check (and the catalogue timer after it).
  bool started = false;
  while (!started && std::chrono::steady_clock::now() < deadline) {
    page->take_lines(200ms);
    // All recorded calls are rescanned each pass, so the onboarding_status call counts however
    // early it came.
    for (const auto& call : page->calls_) started = started || call["cmd"] == "onboarding_status";
  }
  if (!started) return fail("the page never finished its start-up");
  // Has its own 20 s limit, apart from the start-up deadline.
  if (!page->wait_until("document.readyState === 'complete'", 20s)) return fail("the page did not load");
  return page;
}

// A session that connected asks for a clean quit and waits 5 s before stopping the child; one that
// never connected stops it at once.
PageSession::~PageSession() {
  if (fd_ >= 0) {
    send({{"op", "quit"}});
    if (child_) {
      auto ended = child_->wait_for(5s);
      if (!ended || !*ended) stop_child(*child_);
    }
    ::close(fd_);
  } else if (child_) {
    stop_child(*child_);
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void PageSession::send(const json& line) { write_json_line(fd_, line); }

// Returns false when out_->wait_for reports false within limit; otherwise every line not taken yet
// is parsed and filed, and lines_taken_ marks where the next pass starts.
bool PageSession::take_lines(std::chrono::milliseconds limit) {
  if (!out_->wait_for("", limit, lines_taken_)) return false;
  const auto lines = out_->lines();
  for (; lines_taken_ < lines.size(); ++lines_taken_) {
    json line = json::parse(lines[lines_taken_], nullptr, false);
    const std::string op = line.value("op", "");
    if (op == "call") {
      calls_.push_back(std::move(line));
    } else if (op == "ready") {
      xid_ = line["xid"].get<unsigned long>();
    } else if (line.contains("id")) {
      const long id = line["id"].get<long>();
      replies_[id] = std::move(line);
    }
  }
  return true;
}

// Ids come from a counter, so replies to concurrent requests cannot be mixed up; the reply is
// polled for in 100 ms steps for up to 20 s.
Result<json> PageSession::request(json line) {
  const long id = next_id_++;
  line["id"] = id;
  send(line);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!replies_.contains(id)) {
    if (std::chrono::steady_clock::now() > deadline) return fail("no answer from the page harness");
    take_lines(100ms);
  }
  json reply = std::move(replies_[id]);
  replies_.erase(id);
  // A reply with ok false becomes an error with the harness's text; a snapshot reply has no value
  // and yields null.
  if (!reply.value("ok", false)) return fail(reply.value("error", std::string("failed")));
  return reply.value("value", json());
}

void PageSession::apply(const PageBackend& backend) {
  for (const auto& line : backend.answer_lines()) send(line);
}

void PageSession::answer(const std::string& cmd, const json& value) {
  send({{"op", "answer"}, {"cmd", cmd}, {"value", value}});
}

void PageSession::reject(const std::string& cmd, const std::string& error) {
  send({{"op", "answer"}, {"cmd", cmd}, {"error", error}});
}

void PageSession::hold(const std::string& cmd) { send({{"op", "answer"}, {"cmd", cmd}, {"hold", true}}); }

void PageSession::emit(const std::string& event, const json& payload) {
  send({{"op", "emit"}, {"event", event}, {"payload", payload}});
}

Result<json> PageSession::eval(const std::string& js) { return request({{"op", "eval"}, {"js", js}}); }

// "!!" turns any truthy result into true; an evaluation error counts as not yet. The deadline is
// checked only after an evaluation, so even a zero limit evaluates once, and retries come every 20
// ms.
bool PageSession::wait_until(const std::string& js, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto value = eval("!!(" + js + ")");
    if (value && *value == true) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

bool PageSession::wait_until_still(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Waits until no CSS transition is left running in the document.
  if (!wait_until("!document.getAnimations().some((a) => a instanceof CSSTransition)", limit)) return false;
  // The first frame may have begun before the last transition ended; the
  // second one is drawn with the final styles.
  if (!eval("window.__drawnSince = false;"
            "requestAnimationFrame(() => requestAnimationFrame(() => { window.__drawnSince = true; }))")) {
    return false;
  }
  // Both waits share one deadline; the remaining time is clamped at zero, which still allows one
  // evaluation.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return wait_until("window.__drawnSince", std::max(left, std::chrono::milliseconds(0)));
}

Status PageSession::snapshot(const std::string& path) {
  auto done = request({{"op", "snapshot"}, {"path", path}});
  if (!done) return fail(done.error());
  return {};
}

// Drains every line already waiting with zero timeouts, then returns the args of each call of cmd
// in arrival order.
std::vector<json> PageSession::calls(const std::string& cmd) {
  while (take_lines(0ms)) {
  }
  std::vector<json> out;
  for (const auto& call : calls_) {
    if (call["cmd"] == cmd) out.push_back(call["args"]);
  }
  return out;
}

// Checks at least once, even when limit is already over.
bool PageSession::wait_for_call(const std::string& cmd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (calls(cmd).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    take_lines(100ms);
  }
  return true;
}

// Draining first means calls already sent but not yet read are dropped as well, not left to show
// up afterwards.
void PageSession::forget_calls() {
  while (take_lines(0ms)) {
  }
  calls_.clear();
}

Status PageSession::xdotool(const std::vector<std::string>& args) {
  // Without a window manager the window gets the keyboard only when asked.
  auto focused = process::run("xdotool", {"windowfocus", "--sync", std::to_string(xid_)});
  // Fails when xdotool cannot run or exits unsuccessfully; the actual command is not tried.
  if (!focused || !focused->status.success()) return fail("xdotool cannot focus the page's window");
  auto out = process::run("xdotool", args);
  if (!out) return fail(out.error());
  if (!out->status.success()) return fail("xdotool failed: " + out->err);
  return {};
}

}  // namespace vellora::testing_support
