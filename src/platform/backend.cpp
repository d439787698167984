/*
 * Keeps the back-end in force in one atomic pointer; backend() falls back to the default back-end
 * while no other has been named.
 */
#include "platform/backend.h"

#include <atomic>

namespace vellora::platform {
namespace {
// Null: the default back-end.
std::atomic<const Backend*> g_in_force{nullptr};
}  // namespace

const Backend& backend() {
  const Backend* in_force = g_in_force.load();
  return in_force != nullptr ? *in_force : default_backend();
}

void use_backend(const Backend& backend) { g_in_force.store(&backend); }

}  // namespace vellora::platform
