#include "platform/ipc.h"

#include <atomic>

namespace vellora::platform {

struct Reply::State {
  std::string command;
  Deliver deliver;
  std::atomic<bool> answered{false};

  bool answer(bool ok, const std::string& json_text) {
    if (answered.exchange(true)) return false;
    if (deliver) deliver(ok, json_text);
    return true;
  }

  ~State() {
    if (!answered.load()) {
      answer(false, to_json_text("command " + command + " ended without an answer"));
    }
  }
};

Reply::Reply(std::string command, Deliver deliver) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->deliver = std::move(deliver);
}

bool Reply::resolve(const nlohmann::json& value) const { return state_->answer(true, to_json_text(value)); }

bool Reply::resolve_ordered(const nlohmann::ordered_json& value) const {
  return state_->answer(true, to_ordered_json_text(value));
}

bool Reply::reject(const std::string& error) const { return state_->answer(false, to_json_text(error)); }

bool Reply::answered() const { return state_->answered.load(); }

std::string unknown_command_error(const std::string& command) { return "unknown command " + command; }

std::string argument_error(const std::string& command, const std::string& key, const std::string& problem) {
  return "invalid args `" + key + "` for command `" + command + "`: " + problem;
}

std::string to_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_ordered_json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vellora::platform
