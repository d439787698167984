// Ends inside PortAudio's initialisation while it holds a lock of JACK's
// metadata database (`jack_db-UID` in the shared-memory folder), as a
// program that ends in the middle of that initialisation can: from then on
// every PortAudio initialisation of the user's waits for ever. Run it only
// with a shared-memory folder of its own (tests/support/private_shared_memory).
//
//   jack_lock_holder        status 0 once it ends holding the lock, 1 when
//                           the initialisation never took one, 2 outside a
//                           private shared-memory folder
#include <dlfcn.h>
#include <portaudio.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Whether `address` lies in a mapping of one of the database's files.
bool in_jack_database(const void* address) {
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return false;
  const auto wanted = reinterpret_cast<std::uintptr_t>(address);
  char line[4096];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, maps) != nullptr) {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    found = std::sscanf(line, "%lx-%lx", &low, &high) == 2 && wanted >= low && wanted < high &&
            std::strstr(line, "/jack_db") != nullptr;
  }
  std::fclose(maps);
  return found;
}

}  // namespace

// Berkeley DB's mutexes are process-shared POSIX mutexes in the database's
// mapped region files: the first one taken there is held for good.
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  using Lock = int (*)(pthread_mutex_t*);
  static const auto real = reinterpret_cast<Lock>(::dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  const int locked = real(mutex);
  if (locked == 0 && in_jack_database(mutex)) ::_exit(0);
  return locked;
}

int main() {
  const char* private_folder = std::getenv("VELLORA_TEST_PRIVATE_SHM");
  if (private_folder == nullptr || std::strcmp(private_folder, "1") != 0) {
    std::fprintf(stderr, "jack_lock_holder: only inside tests/support/private_shared_memory\n");
    return 2;
  }
  Pa_Initialize();
  Pa_Terminate();
  std::fprintf(stderr, "jack_lock_holder: PortAudio's initialisation took no lock of JACK's database\n");
  return 1;
}
