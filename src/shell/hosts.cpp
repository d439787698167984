/*
 * Answers the base URLs and transfer rules in force. When a test override is set in the shell
 * state, its values are used; otherwise the built-in HTTPS hosts and default rules apply.
 */
#include "shell/hosts.h"

#include "shell/shell_state.h"

namespace vellora::hosts {
namespace {

// Returns a copy of the override, so each caller works on its own snapshot.
std::optional<HostsOverride> override_in_force() { return *shell_state().hosts_override.lock(); }

}  // namespace

std::string maker_host() {
  auto in_force = override_in_force();
  return in_force ? in_force->maker : std::string(kMakerHost);
}

std::string model_host() {
  auto in_force = override_in_force();
  return in_force ? in_force->model : std::string(kModelHost);
}

TransferRules transfer_rules() {
  auto in_force = override_in_force();
  if (!in_force) return {};
  return {.plain_http = in_force->plain_http, .stall_limit = in_force->stall_limit};
}

void override_for_testing(std::string maker, std::string model, TransferRules rules) {
  *shell_state().hosts_override.lock() = HostsOverride{std::move(maker), std::move(model), rules.plain_http, rules.stall_limit};
}

}  // namespace vellora::hosts
