// File descriptors: one owner that closes it, and a write that finishes.
//
//   UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
//   if (!file) return fail(os_error_text(errno));
//   if (auto written = write_all(file.get(), text); !written) return written;
//   return file.close();  // a failed close can mean lost data
#pragma once

#include <string_view>

#include "core/error.h"

namespace vellora {

// An open descriptor, or -1; closed when the owner goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Closes the one held (keeping errno, so that a failed open passed in
  // can still be described) and holds `fd` instead.
  void reset(int fd = -1);
  // Gives the descriptor up without closing it.
  int release();
  // Closes now; the system's description when it reports a failure.
  Status close();

 private:
  int fd_ = -1;
};

// Writes all of `data`, again after interruptions and short writes. The
// error is the system's description.
Status write_all(int fd, std::string_view data);

}  // namespace vellora
