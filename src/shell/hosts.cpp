#include "shell/hosts.h"

#include "shell/shell_state.h"

namespace vellora::hosts {

std::string maker_host() { return shell_state().hosts.lock()->maker; }

std::string model_host() { return shell_state().hosts.lock()->model; }

TransferRules transfer_rules() { return shell_state().hosts.lock()->rules; }

void override_for_testing(std::string maker, std::string model, TransferRules rules) {
  *shell_state().hosts.lock() = InForce{std::move(maker), std::move(model), rules};
}

}  // namespace vellora::hosts
