#include "shell/hosts.h"

#include <mutex>

namespace vellora::hosts {
namespace {

std::mutex g_mutex;
std::string g_maker(kMakerHost);
std::string g_model(kModelHost);

}  // namespace

std::string maker_host() {
  std::lock_guard lock(g_mutex);
  return g_maker;
}

std::string model_host() {
  std::lock_guard lock(g_mutex);
  return g_model;
}

void override_for_testing(std::string maker, std::string model) {
  std::lock_guard lock(g_mutex);
  g_maker = std::move(maker);
  g_model = std::move(model);
}

}  // namespace vellora::hosts
