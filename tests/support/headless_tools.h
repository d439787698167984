// The headless back-end in tests: answers for its scripted system tools.
//
//   platform::headless::script_tool("sysctl", exited(0, "17179869184\n"));
#pragma once

#include <string>

#include "core/process.h"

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

}  // namespace vellora::testing_support
