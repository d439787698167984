// Commands from the page: `window.__VELLORA__.invoke(command, args)`.
//
// The shell hands every request to the builder's invoke handler on the
// event-loop thread:
//
//   bool invoke_handler(InvokeRequest& request) {
//     if (request.command != "app_info") return false;      // the shell rejects "unknown command app_info"
//     request.reply.resolve({{"version", "0.3.0"}});          // or reply.reject("error text")
//     return true;
//   }
//
// The reply answers exactly once, from any thread (a copy may be kept for a
// later answer); further answers are ignored. A handled request whose reply
// is dropped without an answer is rejected, so the page never waits forever.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace vellora::platform {

class AppHandle;

class Reply {
 public:
  // `deliver(ok, json_text)` carries the answer to the page: the value's
  // JSON text, or the error text as a JSON string. Called at most once.
  using Deliver = std::function<void(bool ok, const std::string& json_text)>;
  Reply(std::string command, Deliver deliver);

  // False when the request was already answered.
  bool resolve(const nlohmann::json& value) const;
  // A record whose keys must keep their declared order.
  bool resolve_ordered(const nlohmann::ordered_json& value) const;
  bool reject(const std::string& error) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct InvokeRequest {
  std::string command;
  nlohmann::json args;  // always an object: the page's argument keys
  std::string window;   // label of the window the request came from
  Reply reply;
};

using InvokeHandler = std::function<bool(const AppHandle& app, InvokeRequest& request)>;

// The shell's texts for a request it rejects itself.
std::string unknown_command_error(const std::string& command);
// A clear text naming the command and the argument key, e.g.
// "invalid args `enabled` for command `set_keep_models`: expected a boolean".
std::string argument_error(const std::string& command, const std::string& key, const std::string& problem);

// JSON text of a value, never failing: invalid UTF-8 in strings is replaced.
std::string to_json_text(const nlohmann::json& value);
std::string to_ordered_json_text(const nlohmann::ordered_json& value);

}  // namespace vellora::platform
