#include "support/xvfb_server.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "support/output_lines.h"

namespace vellora::testing_support {

Result<process::Child> spawn_test_child(const std::string& program, const std::vector<std::string>& args,
                                        process::Options options) {
  // setpriv sets the parent-death signal and then becomes the program.
  std::vector<std::string> all = {"--pdeathsig", "TERM", program};
  all.insert(all.end(), args.begin(), args.end());
  return process::Child::spawn("setpriv", all, options);
}

void stop_child(process::Child& child, std::chrono::milliseconds grace) {
  auto status = child.try_wait();
  if (status && *status) return;
  ::kill(child.pid(), SIGTERM);
  auto ended = child.wait_for(grace);
  if (ended && *ended) return;
  (void)child.kill();
  (void)child.wait();
}

Result<std::unique_ptr<XvfbServer>> XvfbServer::start(const std::vector<std::string>& extra_args) {
  // Xvfb writes the number of the display it chose to file descriptor 1.
  // Without -noreset it would reset its keymap and selections whenever its
  // last client disconnects, between the steps of a test.
  std::vector<std::string> args = {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  auto child = spawn_test_child(
      "Xvfb", args,
      {.in = process::Stdio::Null, .out = process::Stdio::Pipe, .err = process::Stdio::Null});
  if (!child) return fail(Error("cannot start Xvfb").caused_by(child.error()));
  auto number = first_line(*child, std::chrono::seconds(20));
  if (!number || number->empty()) {
    stop_child(*child);
    Error error("Xvfb did not report its display");
    if (!number) return fail(std::move(error).caused_by(number.error()));
    return fail(std::move(error));
  }
  return std::unique_ptr<XvfbServer>(new XvfbServer(std::move(*child), ":" + *number));
}

Result<std::unique_ptr<XvfbServer>> XvfbServer::start_apart() {
  // Apart from other runs of the suite on this machine too; a number some
  // other server holds makes Xvfb end at once, and the next one is tried.
  const int first = 600 + static_cast<int>(::getpid() % 300);
  Error last("no display number was free");
  for (int number = first; number < first + 20; ++number) {
    auto server = start({":" + std::to_string(number)});
    if (server) return server;
    last = std::move(server.error());
  }
  return fail(std::move(last));
}

XvfbServer::XvfbServer(process::Child child, std::string display)
    : child_(std::move(child)), display_(std::move(display)) {}

XvfbServer::~XvfbServer() { stop(); }

void XvfbServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  stop_child(child_);
}

}  // namespace vellora::testing_support
