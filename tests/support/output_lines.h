// Reading what a child process writes to a pipe, line by line.
//
//   auto app = process::Child::spawn(path, {}, {.out = process::Stdio::Pipe});
//   OutputLines out(app->stdout_fd());
//   out.wait_for("[fixture] ready", 20s);
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/process.h"

namespace vellora::testing_support {

// The lines a child writes to a pipe, read as they come.
class OutputLines {
 public:
  explicit OutputLines(int fd) : fd_(fd) {}
  // The first line containing `needle`, looking from line number `from`
  // (0: the start of the output); none when it has not come within `limit`
  // or the pipe closed.
  std::optional<std::string> wait_for(std::string_view needle, std::chrono::milliseconds limit, std::size_t from = 0);
  // Every line so far (after reading what is there now).
  std::vector<std::string> lines();
  // Every line up to the end of the output; none when the pipe is still
  // open after `limit`.
  std::optional<std::vector<std::string>> all_lines(std::chrono::milliseconds limit);

 private:
  bool read_more(std::chrono::milliseconds limit);
  int fd_;
  std::string partial_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

// The first line a child (a server announcing its display or address)
// prints on its piped standard output; an error when it ends first or says
// nothing within `limit`.
Result<std::string> first_line(process::Child& child, std::chrono::milliseconds limit);

}  // namespace vellora::testing_support
