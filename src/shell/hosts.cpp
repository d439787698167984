#include "shell/hosts.h"

#include <mutex>

namespace vellora::hosts {
namespace {

std::mutex g_mutex;
std::string g_maker(kMakerHost);
std::string g_model(kModelHost);
TransferRules g_rules;

}  // namespace

std::string maker_host() {
  std::lock_guard lock(g_mutex);
  return g_maker;
}

std::string model_host() {
  std::lock_guard lock(g_mutex);
  return g_model;
}

TransferRules transfer_rules() {
  std::lock_guard lock(g_mutex);
  return g_rules;
}

void override_for_testing(std::string maker, std::string model, TransferRules rules) {
  std::lock_guard lock(g_mutex);
  g_maker = std::move(maker);
  g_model = std::move(model);
  g_rules = rules;
}

}  // namespace vellora::hosts
