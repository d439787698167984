/*
 * Implements the owning descriptor's move, reset, release and close, and a write loop that keeps
 * going until every byte is written or a real error arrives.
 */
#include "core/fd.h"

#include <unistd.h>

#include <cerrno>

namespace vellora {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  // The fd_ != fd test keeps reset(get()) from closing the descriptor it goes on holding.
  if (fd_ >= 0 && fd_ != fd) {
    const int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Status UniqueFd::close() {
  // Released first, so the object gives the descriptor up even when close reports a failure.
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return fail(os_error_text(errno));
  return {};
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // No progress and no error would otherwise loop for ever.
    if (n == 0) return fail(os_error_text(EIO));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace vellora
