// Capturing standard error in a test fixture. What is still captured when
// the fixture ends is released, so a failed assertion between the two calls
// cannot leave standard error captured for the next test.
//
// Standard error runs through the relay (core/stderr_relay.h), as in the
// program, and is captured where the relay writes: replacing descriptor 2
// itself would bypass the relay and its filters.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/fd.h"
#include "core/stderr_relay.h"

namespace vellora::testing_support {

class CapturesStderr {
 protected:
  ~CapturesStderr() {
    if (saved_) (void)captured_stderr();
  }

  void capture_stderr() {
    if (saved_) return;
    ASSERT_TRUE(stderr_relay::install());
    stderr_relay::flush();
    file_.reset(::memfd_create("captured-stderr", MFD_CLOEXEC));
    ASSERT_TRUE(file_);
    saved_.reset(::dup(stderr_relay::real_stderr_fd()));
    ::dup3(file_.get(), stderr_relay::real_stderr_fd(), O_CLOEXEC);
  }

  // What was printed since `capture_stderr`, every line passed on.
  std::string captured_stderr() {
    if (!saved_) return {};
    stderr_relay::flush();
    ::dup3(saved_.get(), stderr_relay::real_stderr_fd(), O_CLOEXEC);
    saved_.reset();
    std::string text = captured_text();
    file_.reset();
    return text;
  }

  // What was printed since `capture_stderr` so far; the capture goes on.
  std::string stderr_so_far() {
    if (!saved_) return {};
    stderr_relay::flush();
    return captured_text();
  }

 private:
  std::string captured_text() const {
    std::string text;
    char buffer[4096];
    ssize_t got;
    for (off_t at = 0; (got = ::pread(file_.get(), buffer, sizeof buffer, at)) > 0; at += got) {
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }

  UniqueFd file_;
  UniqueFd saved_;
};

}  // namespace vellora::testing_support
