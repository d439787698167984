/*
 * Wraps process::run: a failed start or unsuccessful exit becomes an error carrying its cause or
 * standard error, and only success answers standard output.
 */
#include "support/run.h"

#include "core/process.h"

namespace vellora::testing_support {

Result<std::string> run_ok(const std::string& program, const std::vector<std::string>& args) {
  auto out = process::run(program, args);
  if (!out) return fail(Error(program + " cannot be started").caused_by(out.error()));
  if (!out->status.success()) {
    return fail(Error(program + " failed (" + out->status.describe() + ")").caused_by(out->err));
  }
  return out->out;
}

}  // namespace vellora::testing_support
