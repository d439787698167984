#include "support/llama_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace vellora::testing_support {

namespace fs = std::filesystem;

// Port 0 lets the kernel choose, and getsockname reads the choice back. The socket is closed
// before returning, so the port is only likely to be free.
std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The directories come from macros the build defines.
fs::path llama_standin_path() { return fs::path(VELLORA_TEST_PROGRAMS_DIR) / "llama_standin"; }

fs::path llama_server_path() {
  return fs::path(VELLORA_SOURCE_DIR) / "bench/tools/llama.cpp/build/bin/llama-server";
}

fs::path llama_test_model_path() { return fs::path(VELLORA_BINARY_DIR) / "models/llama-test.gguf"; }

// Signal 0 checks that the process exists without sending anything; EPERM means the process exists
// but may not be signalled.
bool process_exists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The process is polled every 10 ms until it is gone or the deadline passes.
  while (process_exists(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

Result<std::unique_ptr<ForeignListener>> ForeignListener::start(const std::string& address, std::uint16_t port,
                                                                bool share_port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // The text is tried as IPv4 first, then as IPv6; sockaddr_storage holds either form.
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    return fail("not an address: " + address);
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error_text(errno));
  const int yes = 1, no = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);  // past connections in TIME_WAIT
  if (share_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  // Turning IPV6_V6ONLY off lets an IPv6 socket on "::" also take IPv4 connections.
  if (storage.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  int wake[2];
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 16) != 0 ||
      ::pipe2(wake, O_CLOEXEC) != 0) {
    // errno is saved before close() can change it.
    const int err = errno;
    ::close(fd);
    return fail(fmt::format("cannot listen on {} port {}: {}", address, port, os_error_text(err)));
  }
  return std::unique_ptr<ForeignListener>(new ForeignListener(fd, wake[0], wake[1]));
}

ForeignListener::ForeignListener(int fd, int wake_read, int wake_write)
    : fd_(fd), wake_read_(wake_read), wake_write_(wake_write) {
  thread_ = std::thread([this] { serve(); });
}

// A byte on the wake pipe makes the serving thread's poll return and its loop end; the descriptors
// are closed only after join.
ForeignListener::~ForeignListener() {
  (void)!::write(wake_write_, "x", 1);
  thread_.join();
  for (int fd : {fd_, wake_read_, wake_write_}) ::close(fd);
}

std::vector<std::string> ForeignListener::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void ForeignListener::serve() {
  // The doubled braces are fmt's escapes for literal braces in the JSON body.
  const std::string body = fmt::format(R"({{"choices":[{{"message":{{"content":"{}"}}}}]}})", kAnswer);
  const std::string reply = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
  while (true) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    // Waits with no timeout on both the socket and the wake pipe; an interrupted poll is retried.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // A connection is counted at accept, before anything is read from it.
    ++connections_;
    // Whatever arrives within a moment, then the answer.
    std::string got;
    char buf[4096];
    pollfd in{conn, POLLIN, 0};
    // Reads until 200 ms pass without data or the peer closes; the reply is sent whatever the
    // request was.
    while (::poll(&in, 1, 200) > 0) {
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    (void)!::write(conn, reply.data(), reply.size());
    ::close(conn);
    // The text is stored after the connection is closed, so received() can briefly lag
    // connections().
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(got));
  }
}

ScopedCwd::ScopedCwd(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing if the old directory is gone.
  fs::current_path(previous_, ec);
}

}  // namespace vellora::testing_support
