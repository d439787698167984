// The headless back-end in tests: switching to it for a scope, and answers
// for its scripted system tools.
//
//   ScopedHeadlessBackend headless;  // a fixture's member, or a test's local
//   platform::headless::script_tool("sysctl", exited(0, "17179869184\n"));
#pragma once

#include <string>

#include "core/process.h"
#include "platform/backend.h"
#include "platform/headless/backend.h"
#include "platform/headless/system_tools.h"

namespace vellora::testing_support {

// A tool that ran and exited with `code`, having printed `out` and `err`.
inline process::Output exited(int code, std::string out, std::string err = {}) {
  process::Output output;
  output.status.exited = true;
  output.status.code = code;
  output.out = std::move(out);
  output.err = std::move(err);
  return output;
}

// The headless back-end without scripted tools while the object lives; then
// the scripts are cleared and the real desktop is back, also when a failed
// assertion ends the test early.
class ScopedHeadlessBackend {
 public:
  ScopedHeadlessBackend() {
    platform::use_backend(platform::headless::backend());
    platform::headless::clear_tool_scripts();
  }
  ~ScopedHeadlessBackend() {
    platform::headless::clear_tool_scripts();
    platform::use_backend(platform::default_backend());
  }
  ScopedHeadlessBackend(const ScopedHeadlessBackend&) = delete;
  ScopedHeadlessBackend& operator=(const ScopedHeadlessBackend&) = delete;
};

}  // namespace vellora::testing_support
