#include "platform/backend.h"

#include <atomic>

namespace vellora::platform {
namespace {
std::atomic<Backend> g_backend{Backend::Linux};
}

Backend backend() { return g_backend.load(); }
void set_backend(Backend b) { g_backend.store(b); }

}  // namespace vellora::platform
