/*
 * Lets one process per lock file be the primary. acquire takes an exclusive flock without waiting;
 * the winner listens on a Unix socket in the same folder from a background thread, while a loser
 * stays secondary and uses notify to send its arguments and working folder as JSON, then waits for
 * "ok\n". release stops the listener through a wake pipe, removes the socket and closes the lock
 * file. current_launch and exec_program read this process's command line and replace the process
 * image, for restarts.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/panic.h"
#include "core/stderr_relay.h"

namespace vellora::platform {
namespace {

// At most 1 MiB per message, and the listener gives each connection two seconds.
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr auto kReadLimit = std::chrono::seconds(2);

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  // sun_path must hold the path and its terminating zero, so a path of exactly its size is
  // refused.
  if (s.size() >= sizeof(addr.sun_path)) return fail("socket path too long: " + s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// Reads until end of stream, at most kMaxMessage bytes, for at most `limit`.
Result<std::string> read_all(int fd, std::chrono::milliseconds limit) {
  std::string out;
  // One deadline for the whole message, so retries and many reads together never exceed `limit`.
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("timed out");
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (r == 0) return fail("timed out");
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // Interrupted or not-ready reads are retried with the time that is left.
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(os_error_text(errno));
    }
    // End of stream ends the message; the text read so far is the result.
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    // Checked after appending, so at most kMaxMessage plus one buffer is held before failing.
    if (out.size() > kMaxMessage) return fail("message too long");
  }
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error instead of a SIGPIPE ending
    // the process; short sends loop on the rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& dir,
                                                                const std::string& name, OnLaunch on_launch) {
  // The object is returned in either role; only setup errors fail.
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->lock_path_ = dir / (name + ".lock");
  self->socket_path_ = dir / (name + ".sock");
  auto addr = socket_address(self->socket_path_);
  if (!addr) return fail(addr.error());

  // Close-on-exec, so that child programs never keep the lock alive.
  self->lock_fd_ = ::open(self->lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (self->lock_fd_ < 0) {
    return fail(Error("lock file cannot be opened: " + self->lock_path_.string()).caused_by(os_error_text(errno)));
  }
  // LOCK_NB: when another process holds the lock, flock fails with EWOULDBLOCK at once and this
  // object stays secondary.
  if (::flock(self->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return self;  // secondary
    return fail(Error("lock cannot be taken: " + self->lock_path_.string()).caused_by(os_error_text(errno)));
  }
  self->primary_ = true;
  self->on_launch_ = std::move(on_launch);

  // A socket file left by an instance that died is stale: we hold the lock.
  ::unlink(self->socket_path_.c_str());
  self->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (self->listen_fd_ < 0) return fail(Error("socket cannot be created").caused_by(os_error_text(errno)));
  // Up to 8 pending launches wait while one connection is being read.
  if (::bind(self->listen_fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
      ::listen(self->listen_fd_, 8) != 0) {
    return fail(Error("socket cannot listen: " + self->socket_path_.string()).caused_by(os_error_text(errno)));
  }
  // release() writes a byte here to end the listener's poll.
  if (::pipe2(self->wake_fds_, O_CLOEXEC) != 0) {
    return fail(Error("pipe cannot be created").caused_by(os_error_text(errno)));
  }
  // The thread keeps a raw pointer; release() joins it before the object goes away.
  SingleInstance* raw = self.get();
  self->listener_ = spawn_thread("single-instance", [raw] { raw->listen_loop(); });
  return self;
}

void SingleInstance::listen_loop() {
  while (true) {
    // Connections are served one at a time, each read for up to kReadLimit.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is checked before accepting, so pending connections are not served once
    // release has begun.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    auto text = read_all(conn, kReadLimit);
    if (text) {
      LaunchMessage message;
      try {
        auto j = nlohmann::json::parse(*text);
        // The message must be an object with a string array "args" and a string "cwd"; anything
        // else gets no answer, so the sender reads an empty reply and reports that the launch was
        // not taken.
        message.args = j.at("args").get<std::vector<std::string>>();
        message.cwd = j.at("cwd").get<std::string>();
        // Handed on before the answer, so the launch that ends on "ok" has
        // been taken (the callback only queues it).
        if (on_launch_) on_launch_(std::move(message));
        (void)write_all(conn, "ok\n");
      } catch (const nlohmann::json::exception&) {
        // Not one of ours: ignore it.
      }
    }
    if (conn >= 0) ::close(conn);
  }
}

Status SingleInstance::notify(const LaunchMessage& message, std::chrono::milliseconds timeout) {
  if (primary_) return fail("this is the running instance");
  auto addr = socket_address(socket_path_);
  if (!addr) return fail(addr.error());
  nlohmann::json j = {{"args", message.args}, {"cwd", message.cwd}};
  // Compact output; invalid UTF-8 in an argument is replaced rather than throwing.
  const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // One deadline covers connecting, sending and waiting for the answer.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The running instance may be between taking the lock and listening.
  while (true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(Error("socket cannot be created").caused_by(os_error_text(errno)));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) {
      Status sent = write_all(fd, text);
      // Closing the write half gives the listener's read_all its end of stream; the answer then
      // gets the time left, but at least 1 ms.
      if (sent) ::shutdown(fd, SHUT_WR);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto answer = sent ? read_all(fd, std::max(left, std::chrono::milliseconds(1)))
                         : Result<std::string>(fail(sent.error()));
      ::close(fd);
      if (!answer) return fail(Error("the running instance did not answer").caused_by(answer.error()));
      if (*answer != "ok\n") return fail("the running instance did not take the launch");
      return {};
    }
    int err = errno;
    ::close(fd);
    // ENOENT (no socket file yet) and ECONNREFUSED (file but nobody listening) are retried every
    // 50 ms until the deadline; any other error fails at once.
    if ((err != ENOENT && err != ECONNREFUSED) || std::chrono::steady_clock::now() >= deadline) {
      return fail(Error("the running instance cannot be reached: " + socket_path_.string()).caused_by(os_error_text(err)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void SingleInstance::release() {
  // The listener is stopped and joined before its socket is closed, so it never polls a closed
  // descriptor.
  if (listener_.joinable()) {
    char c = 1;
    (void)!::write(wake_fds_[1], &c, 1);
    listener_.join();
  }
  // Only a primary has a listening socket, so only it removes the socket file.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(socket_path_.c_str());
  }
  for (int& fd : wake_fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Descriptors are reset to -1 as they close, so calling release again, as the destructor does,
  // closes nothing twice.
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);  // releases the flock
    lock_fd_ = -1;
  }
}

SingleInstance::~SingleInstance() { release(); }

LaunchMessage current_launch() {
  LaunchMessage m;
  // The command line holds the arguments separated by NUL bytes; when it cannot be read args stays
  // empty, and cwd stays empty when the current folder is unknown.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) m.args.push_back(arg);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) m.cwd = cwd.string();
  return m;
}

Error exec_program(const std::filesystem::path& program, std::vector<std::string> args) {
  // argv points into the strings of `args`, which live until execv has run.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);  // what was printed must not be lost with the process image
  // The relay's pipe would outlive its reader.
  stderr_relay::Bypass real_stderr;
  ::execv(program.c_str(), argv.data());
  // Reached only when execv fails, with its errno text.
  return Error(os_error_text(errno));
}

}  // namespace vellora::platform
