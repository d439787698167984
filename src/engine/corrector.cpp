#include "engine/corrector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/panic.h"
#include "core/text.h"

namespace vellora::corrector {

namespace fs = std::filesystem;
using json = nlohmann::json;
using std::chrono::steady_clock;

namespace {

constexpr std::uint16_t kPort = 8091;
// How much of the server's standard error an early exit reports.
constexpr std::size_t kStderrKeep = 4096;
// The most of a correction reply that is read.
constexpr std::size_t kMaxReplyBytes = 1 << 20;
// A killed server normally ends within milliseconds; one stuck in the kernel
// is left to a background reaper after this long rather than hang the caller.
constexpr std::chrono::seconds kReapLimit{5};
// After the server has ended, how long its standard error may take to close
// (a descendant could hold it open).
constexpr std::chrono::seconds kStderrEndLimit{1};

constexpr std::string_view kSystemPromptEn =
    "You are a speech transcript corrector. Rules: 1) Fix misspelled words using context. 2) Split merged words. "
    "3) Fix punctuation and capitalization. 4) NEVER change the meaning; do not add or remove words. 5) Output only "
    "the corrected text.";
constexpr std::string_view kSystemPromptTr =
    "Sen bir konuşma transkripti düzelticisin. Kurallar: 1) Yanlış yazılmış kelimeleri bağlamdan bul ve düzelt. "
    "2) Bitişik kalmış kelimeleri ayır. 3) Noktalama ve büyük harfleri doğru kullan. 4) Anlamı ASLA değiştirme; "
    "kelime ekleme/çıkarma YAPMA. 5) Sadece düzeltilmiş metni yaz.";

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Whether something accepts TCP connections on 127.0.0.1:port.
bool port_open(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
  return rc == 0;
}

// The inodes of the listening TCP sockets on `port` that take connections to
// 127.0.0.1: bound to it or to any address, over IPv4 or IPv6 (mapped).
Result<std::vector<ino_t>> loopback_listeners(std::uint16_t port) {
  constexpr std::uint32_t kAny = 0;
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  const std::uint32_t mapped = htonl(0x0000FFFF);
  std::vector<ino_t> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    if (!in) {
      if (std::string_view(table).ends_with('6')) continue;  // IPv6 may be off
      return fail(Error(fmt::format("{} okunamadı", table)).caused_by(os_error_text(errno)));
    }
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      const auto colon = local.find(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      // The address as the kernel prints it: 32-bit words in memory order.
      const std::string hex = local.substr(0, colon);
      std::vector<std::uint32_t> words;
      for (std::size_t i = 0; i + 8 <= hex.size(); i += 8) {
        words.push_back(static_cast<std::uint32_t>(std::strtoul(hex.substr(i, 8).c_str(), nullptr, 16)));
      }
      bool reaches = false;
      if (words.size() == 1) {
        reaches = words[0] == kAny || words[0] == loopback;
      } else if (words.size() == 4 && words[0] == 0 && words[1] == 0) {
        reaches = (words[2] == 0 && words[3] == 0) ||                                  // ::
                  (words[2] == mapped && (words[3] == kAny || words[3] == loopback));  // ::ffff:127.0.0.1
      }
      if (reaches) found.push_back(static_cast<ino_t>(inode));
    }
  }
  return found;
}

// The inodes of the sockets a process holds open.
std::vector<ino_t> socket_inodes(pid_t pid) {
  std::vector<ino_t> inodes;
  std::error_code ec;
  for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(it->path(), link_ec).string();
    if (link_ec || !target.starts_with("socket:[")) continue;
    inodes.push_back(static_cast<ino_t>(std::strtoull(target.c_str() + 8, nullptr, 10)));
  }
  return inodes;
}

enum class PortOwner { Nobody, Child, Stranger };

// Who listens on 127.0.0.1:port: nobody, only the process `child`, or
// (also) another one. `child` -1: anyone listening is a stranger.
Result<PortOwner> port_owner(std::uint16_t port, pid_t child) {
  auto listeners = loopback_listeners(port);
  if (!listeners) return fail(listeners.error());
  if (listeners->empty()) return PortOwner::Nobody;
  if (child < 0) return PortOwner::Stranger;
  const std::vector<ino_t> ours = socket_inodes(child);
  const bool all_ours =
      std::ranges::all_of(*listeners, [&](ino_t inode) { return std::ranges::find(ours, inode) != ours.end(); });
  return all_ours ? PortOwner::Child : PortOwner::Stranger;
}

std::function<void(std::string_view)>& log_sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

// The string at choices[0].message.content; empty when any step is missing
// or of another type.
std::string answer_of(const json& reply) {
  if (!reply.is_object()) return {};
  auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty()) return {};
  const json& first = choices->front();
  if (!first.is_object()) return {};
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return {};
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return {};
  return content->get<std::string>();
}

}  // namespace

// Reads a child's standard error until it ends, keeping only the first bytes.
class StderrDrain {
 public:
  explicit StderrDrain(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = spawn_thread("llama-server-stderr", [this] { run(); });
  }
  ~StderrDrain() {
    stop_ = true;
    if (wake_ >= 0) (void)::eventfd_write(wake_, 1);
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) ::close(wake_);
  }
  StderrDrain(const StderrDrain&) = delete;
  StderrDrain& operator=(const StderrDrain&) = delete;

  // What was kept, once the stream has ended or `limit` has passed.
  std::string head_after_end(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    ended_cv_.wait_for(lock, limit, [this] { return ended_; });
    return head_;
  }

 private:
  void run() {
    char buf[4096];
    // The stream alone may stay open after the server ends (a descendant
    // can hold it), so the destructor wakes the wait through `wake_`;
    // without one the wait looks at `stop_` now and then.
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    while (!stop_) {
      int r = ::poll(p, wake_ >= 0 ? 2 : 1, wake_ >= 0 ? -1 : 100);
      if (r < 0 && errno != EINTR) break;
      if (r <= 0 || p[0].revents == 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      if (head_.size() < kStderrKeep) {
        head_.append(buf, std::min(static_cast<std::size_t>(n), kStderrKeep - head_.size()));
      }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    ended_cv_.notify_all();
  }

  const int fd_;
  const int wake_;  // -1 when no eventfd could be had
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable ended_cv_;
  std::string head_;
  bool ended_ = false;
  std::thread thread_;
};

namespace {

// Kills the server and reaps it. Never waits longer than kReapLimit: a child
// that does not end by then is reaped by a background thread, so that no
// zombie stays behind either way.
void stop_server(process::Child& child, std::unique_ptr<StderrDrain>& drain) noexcept {
  if (child.pid() <= 0) {
    drain.reset();
    return;
  }
  (void)child.kill();
  auto ended = child.wait_for(kReapLimit);
  drain.reset();  // before the Child closes the pipe the drain reads
  if (ended && !*ended) {
    try {
      spawn_detached("llama-server-reaper", [c = std::make_shared<process::Child>(std::move(child))] {
        (void)c->wait();
      });
    } catch (...) {
      // Without a thread the Child's own destructor waits for it.
    }
  }
}

}  // namespace

LlamaServerCorrector::LlamaServerCorrector(process::Child child, std::unique_ptr<StderrDrain> drain,
                                           http::Client client, std::uint16_t port, std::string base_url,
                                           std::string language)
    : child_(std::move(child)),
      drain_(std::move(drain)),
      client_(std::move(client)),
      port_(port),
      base_url_(std::move(base_url)),
      language_(std::move(language)) {}

LlamaServerCorrector::LlamaServerCorrector(LlamaServerCorrector&&) noexcept = default;

LlamaServerCorrector& LlamaServerCorrector::operator=(LlamaServerCorrector&& other) noexcept {
  if (this != &other) {
    stop();
    child_ = std::move(other.child_);
    drain_ = std::move(other.drain_);
    client_ = std::move(other.client_);
    port_ = other.port_;
    base_url_ = std::move(other.base_url_);
    language_ = std::move(other.language_);
  }
  return *this;
}

LlamaServerCorrector::~LlamaServerCorrector() { stop(); }

void LlamaServerCorrector::stop() noexcept { stop_server(child_, drain_); }

Result<LlamaServerCorrector> LlamaServerCorrector::spawn(const fs::path& server, const fs::path& model,
                                                         std::string_view language, std::uint16_t port,
                                                         Timing timing) {
  // A bare name would be looked up on PATH; the path means the file here.
  const fs::path program = server.has_parent_path() ? server : fs::path(".") / server;
  const std::vector<std::string> args = {"-m",   model.string(),        "--host", "127.0.0.1",
                                         "--port", std::to_string(port), "-c",     "2048"};
  // Whoever listens there already would get every segment (a server left by
  // another run answers health checks too): no start then.
  auto before = port_owner(port, -1);
  if (!before) {
    return fail(Error(fmt::format("llama-server başlatılamadı: {}", server.string())).caused_by(before.error()));
  }
  if (*before == PortOwner::Stranger) return fail(port_taken_message(port));
  auto child = process::Child::spawn(
      program.string(), args,
      {.in = process::Stdio::Inherit, .out = process::Stdio::Null, .err = process::Stdio::Pipe, .tied = true});
  if (!child) {
    return fail(Error(fmt::format("llama-server başlatılamadı: {}", server.string())).caused_by(child.error()));
  }
  auto drain = std::make_unique<StderrDrain>(child->stderr_fd());

  http::ClientOptions options;
  options.timeout = timing.request_timeout;
  options.use_proxy = false;  // our own server on the loopback
  auto client = http::Client::create(options);
  if (!client) {
    stop_server(*child, drain);
    return fail(client.error());
  }
  std::string base_url = fmt::format("http://127.0.0.1:{}", port);

  // Whether our child alone listens on the port. Another listener (one that
  // took the port or shares it, as llama-server allows) fails the start.
  auto only_ours = [&]() -> Result<bool> {
    auto owner = port_owner(port, child->pid());
    if (!owner) return fail(owner.error());
    if (*owner != PortOwner::Stranger) return *owner == PortOwner::Child;
    auto now_ended = child->try_wait();
    if (now_ended && *now_ended) return false;  // its sockets went with it: the early end is reported
    return fail(port_taken_message(port));
  };

  const auto started = steady_clock::now();
  for (bool first = true;; first = false) {
    if (!first) std::this_thread::sleep_for(timing.ready_pause);
    if (steady_clock::now() - started >= timing.ready_limit) {
      stop_server(*child, drain);
      return fail(fmt::format("llama-server {} sn içinde hazır olmadı", timing.ready_limit.count()));
    }
    auto ended = child->try_wait();
    if (!ended) {
      stop_server(*child, drain);
      return fail(ended.error());
    }
    if (*ended) {
      const std::string said = text::to_valid_utf8(drain->head_after_end(kStderrEndLimit));
      const std::string_view trimmed = text::trim(said);
      stop_server(*child, drain);
      if (trimmed.empty()) return fail(fmt::format("llama-server erken kapandı: {}", (*ended)->describe()));
      return fail(fmt::format("llama-server erken kapandı: {} — {}", (*ended)->describe(), trimmed));
    }
    auto ours = only_ours();
    if (!ours) {
      stop_server(*child, drain);
      return fail(ours.error());
    }
    if (!*ours || !port_open(port)) continue;
    auto health = client->get(base_url + "/health");
    if (!health || !health->success()) continue;
    // The answer counts only when no other listener could have given it.
    auto still_ours = only_ours();
    if (!still_ours) {
      stop_server(*child, drain);
      return fail(still_ours.error());
    }
    if (*still_ours) break;
  }
  return LlamaServerCorrector(std::move(*child), std::move(drain), std::move(*client), port, std::move(base_url),
                              std::string(language));
}

std::string port_taken_message(std::uint16_t port) {
  return fmt::format("llama-server başlatılamadı: 127.0.0.1:{} portunu başka bir program kullanıyor", port);
}

Status LlamaServerCorrector::check_own_server() {
  auto ended = child_.try_wait();
  if (!ended) return fail(ended.error());
  if (*ended) return fail(fmt::format("llama-server kapanmış: {}", (*ended)->describe()));
  auto owner = port_owner(port_, child_.pid());
  if (!owner) return fail(owner.error());
  if (*owner == PortOwner::Stranger) {
    return fail(fmt::format("127.0.0.1:{} portunu başka bir program kullanıyor", port_));
  }
  return {};
}

std::string request_body(std::string_view text, std::string_view language) {
  json system;
  system["content"] = language == "en" ? kSystemPromptEn : kSystemPromptTr;
  system["role"] = "system";
  json user;
  user["content"] = fmt::format("Transkript: {}\nDüzeltilmiş:", text);
  user["role"] = "user";
  json body;
  body["chat_template_kwargs"]["enable_thinking"] = false;
  body["max_tokens"] = 256;
  body["messages"] = json::array({std::move(system), std::move(user)});
  body["temperature"] = 0;
  // Bytes that are not UTF-8 (never expected) become U+FFFD instead of failing.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<std::string> LlamaServerCorrector::correct(std::string_view text) {
  if (auto own = check_own_server(); !own) return fail(Error("düzeltme isteği gönderilemedi").caused_by(own.error()));
  http::Request request;
  request.method = "POST";
  request.url = base_url_ + "/v1/chat/completions";
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = request_body(text, language_);
  http::Response response;
  std::string body;
  bool oversized = false;
  auto received = client_.stream(request,
                                 [&](std::string_view piece) {
                                   // An answer is at most a few kilobytes: a reply that keeps
                                   // coming is not read into memory without end.
                                   oversized = body.size() + piece.size() > kMaxReplyBytes;
                                   if (!oversized) body.append(piece);
                                   return !oversized;
                                 },
                                 response);
  // Until the reply's head is in, a failure is one of sending; the status
  // is judged before the body, so an error status stays that error even
  // when its body breaks off; a 2xx body that breaks off cannot be read.
  if (!received && !response.head_complete) {
    return fail(Error("düzeltme isteği gönderilemedi").caused_by(received.error()));
  }
  if (!response.success()) return fail(fmt::format("llama-server {} döndü", http::status_text(response.status)));
  if (oversized) return fail(Error("yanıt okunamadı").caused_by(fmt::format("yanıt {} baytı aşıyor", kMaxReplyBytes)));
  if (!received) return fail(Error("yanıt okunamadı").caused_by(received.error()));

  json reply;
  try {
    reply = json::parse(body);
  } catch (const json::exception& e) {
    return fail(Error("yanıt okunamadı").caused_by(std::string(e.what())));
  }
  const std::string content = answer_of(reply);
  const std::string_view answer = text::trim(content);

  const bool accepted = !answer.empty() && answer.size() <= 3 * text.size() + 80 &&
                        answer.find("Transkript:") == std::string_view::npos &&
                        answer.find("Transcript:") == std::string_view::npos;
  return std::string(accepted ? answer : text);
}

Result<AnyCorrector> AnyCorrector::from_path(const std::optional<fs::path>& model, std::string_view language) {
  return build_corrector(model, language);
}

Result<std::string> AnyCorrector::correct(std::string_view text) {
  if (auto* server = std::get_if<LlamaServerCorrector>(&value_)) return server->correct(text);
  return std::string(text);
}

std::optional<fs::path> find_llama_server() {
  if (auto value = env::get_text("VELLORA_LLAMA_SERVER")) {
    fs::path path(*value);
    if (path_exists(path)) return path;
  }
  for (const char* candidate : {"../Resources/llama/llama-server", "../../Resources/llama/llama-server",
                                "../bench/tools/llama.cpp/build/bin/llama-server",
                                "bench/tools/llama.cpp/build/bin/llama-server"}) {
    if (path_exists(candidate)) return fs::path(candidate);
  }
  return std::nullopt;
}

Result<AnyCorrector> build_corrector(const std::optional<fs::path>& model, std::string_view language) {
  if (!model) return AnyCorrector(AnyCorrector::Passthrough{});
  auto server = find_llama_server();
  if (!server) {
    fmt::print(stderr,
               "[corrector] llama-server bulunamadı — düzeltme KAPALI çalışılacak (VELLORA_LLAMA_SERVER ile yol "
               "verilebilir)\n");
    return AnyCorrector(AnyCorrector::Passthrough{});
  }
  auto corrector = LlamaServerCorrector::spawn(*server, *model, language, kPort);
  if (!corrector && corrector.error().message() == port_taken_message(kPort)) {
    // Not ours to use: dictation goes on without correction.
    const std::string line = fmt::format("[corrector] {:#} — düzeltme KAPALI çalışılacak", corrector.error());
    fmt::print(stderr, "{}\n", line);
    if (log_sink()) log_sink()(line);
    return AnyCorrector(AnyCorrector::Passthrough{});
  }
  if (!corrector) return fail(corrector.error());
  return AnyCorrector(std::move(*corrector));
}

void set_log(std::function<void(std::string_view)> log) { log_sink() = std::move(log); }

}  // namespace vellora::corrector
