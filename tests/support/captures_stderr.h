// Capturing standard error in a test fixture. What is still captured when
// the fixture ends is released, so a failed assertion between the two calls
// cannot leave standard error captured for the next test.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace vellora::testing_support {

class CapturesStderr {
 protected:
  ~CapturesStderr() {
    if (capturing_) (void)::testing::internal::GetCapturedStderr();
  }

  void capture_stderr() {
    ::testing::internal::CaptureStderr();
    capturing_ = true;
  }

  std::string captured_stderr() {
    capturing_ = false;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool capturing_ = false;
};

}  // namespace vellora::testing_support
