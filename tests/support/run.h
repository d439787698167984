// Running an outside program that a test needs to succeed.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace vellora::testing_support {

// Runs a program to its end; its standard output, or an error naming the
// program, its status and standard error when it failed.
Result<std::string> run_ok(const std::string& program, const std::vector<std::string>& args);

}  // namespace vellora::testing_support
