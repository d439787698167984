// One run of the page harness (page_harness.cpp): the shipped page in the
// real shell and WebKitGTK, with a scripted backend, driven from a test.
// Needs DISPLAY (a private Xvfb); keys go through xdotool, so they arrive as
// real X key events.
//
//   PageBackend backend;
//   auto page = PageSession::start(backend);
//   ASSERT_TRUE(page) << page.error().long_form();
//   (*page)->press("super+shift+k");
//   EXPECT_TRUE((*page)->wait_until("state.capturing === false"));
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/process.h"
#include "page_backend.h"
#include "support/output_lines.h"
#include "support/temp_home.h"

namespace vellora::testing_support {

class PageSession {
 public:
  // Starts the harness, gives it every answer of `backend` and waits until
  // the window is shown and the page has run its start-up.
  static Result<std::unique_ptr<PageSession>> start(const PageBackend& backend);
  ~PageSession();
  PageSession(const PageSession&) = delete;
  PageSession& operator=(const PageSession&) = delete;

  // All answers of `backend` again (after a test changed it).
  void apply(const PageBackend& backend);
  // One command's answer from now on: a value, a rejection, or waiting.
  void answer(const std::string& cmd, const nlohmann::json& value);
  void reject(const std::string& cmd, const std::string& error);
  void hold(const std::string& cmd);
  void emit(const std::string& event, const nlohmann::json& payload);

  // The value of a JavaScript expression in the page (JSON-converted).
  Result<nlohmann::json> eval(const std::string& js);
  // Evaluates until the expression is truthy; false when it is not within `limit`.
  bool wait_until(const std::string& js, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until no CSS transition runs and the page has drawn a frame since,
  // so that colours read or pictured are the ones the page ends up with.
  bool wait_until_still(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The visible page as a PNG file.
  Status snapshot(const std::string& path);

  // Commands the page called since the start or forget_calls: the args of each.
  std::vector<nlohmann::json> calls(const std::string& cmd);
  void forget_calls();
  // Waits until the page has called `cmd` (since the start or forget_calls).
  bool wait_for_call(const std::string& cmd, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // The X window of the page.
  unsigned long window_id() const { return xid_; }
  // xdotool with these arguments, after focusing the window.
  Status xdotool(const std::vector<std::string>& args);
  // Key combinations, as `xdotool key` names them ("super+shift+k").
  Status press(const std::string& combination) { return xdotool({"key", "--delay", "40", combination}); }

 private:
  PageSession() = default;
  void send(const nlohmann::json& line);
  // Reads what the harness sent; false when nothing came within `limit`.
  bool take_lines(std::chrono::milliseconds limit);
  Result<nlohmann::json> request(nlohmann::json line);

  TempDir dir_;
  int listen_fd_ = -1;
  int fd_ = -1;
  std::unique_ptr<process::Child> child_;
  std::unique_ptr<OutputLines> out_;
  std::size_t lines_taken_ = 0;
  long next_id_ = 1;
  unsigned long xid_ = 0;
  std::vector<nlohmann::json> calls_;
  std::map<long, nlohmann::json> replies_;
};

}  // namespace vellora::testing_support
