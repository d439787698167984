// A typing process of its own, as the program is one: types each argument
// into the focused window with a new synthesiser, writing "typed (N ms)" on
// a line after each, then waits. SIGTERM ends it in order (the bound keys given
// back, as at every orderly end of the program); SIGKILL leaves them bound.
//
//   typing_process [--die-at POINT:N | --pause-at POINT:N] TEXT...
//
// A test chooses the moment typing is interrupted with a point and a count,
// the Nth time the process gets there:
//   map-write    just before it writes the keyboard mapping (its records
//                already on the display)
//   shift-press  just after it pressed Shift
//   ping         just after it asked the receiver for a ping, about to wait
//                for the answer
//   sleep        about to sleep, waiting for a receiver that takes no pings
//   grab         just before it grabs the server
//   state        just before it reads the keyboard state (at the start of a
//                call, and before each batch of keys it sends)
// --die-at kills the process there (SIGKILL, once the server has handled
// everything sent so far); --pause-at stops it (SIGSTOP) until SIGCONT.
// The points are seen by standing in for the Xlib and libc functions that
// typing calls there.
#include "platform/keyboard.h"

#include <dlfcn.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// After the project's headers: Xlib defines Status as a macro (an int).
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace {

struct Interruption {
  std::string point;
  int count = 0;  // 0: none
  bool die = false;
} g_interruption;

Display* g_display = nullptr;  // the typing connection, as last seen

// Counts one arrival at `point`, and interrupts the process there when it
// is the chosen one.
void reached(const char* point, Display* display) {
  if (display != nullptr) g_display = display;
  if (g_interruption.count == 0 || g_interruption.point != point || --g_interruption.count != 0) return;
  if (g_interruption.die) {
    if (g_display != nullptr) XSync(g_display, False);
    raise(SIGKILL);
  }
  if (g_display != nullptr) XFlush(g_display);
  raise(SIGSTOP);
}

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool parse_interruption(const char* option, const char* value) {
  const char* colon = std::strchr(value, ':');
  if (colon == nullptr) return false;
  g_interruption.point.assign(value, colon);
  g_interruption.count = std::atoi(colon + 1);
  g_interruption.die = std::strcmp(option, "--die-at") == 0;
  return g_interruption.count > 0;
}

}  // namespace

extern "C" {

Bool XkbChangeMap(Display* display, XkbDescPtr xkb, XkbMapChangesPtr changes) {
  reached("map-write", display);
  static const auto next = real<Bool (*)(Display*, XkbDescPtr, XkbMapChangesPtr)>("XkbChangeMap");
  return next(display, xkb, changes);
}

int XTestFakeKeyEvent(Display* display, unsigned int keycode, Bool is_press, unsigned long delay) {
  static const auto next = real<int (*)(Display*, unsigned int, Bool, unsigned long)>("XTestFakeKeyEvent");
  const int result = next(display, keycode, is_press, delay);
  const KeySym sym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), 0, 0);
  if (is_press && (sym == XK_Shift_L || sym == XK_Shift_R)) {
    reached("shift-press", display);
  } else {
    g_display = display;
  }
  return result;
}

int XSendEvent(Display* display, Window window, Bool propagate, long mask, XEvent* event) {
  static const auto next = real<int (*)(Display*, Window, Bool, long, XEvent*)>("XSendEvent");
  const int result = next(display, window, propagate, mask, event);
  reached("ping", display);
  return result;
}

int XkbGetState(Display* display, unsigned int device, XkbStatePtr state) {
  reached("state", display);
  static const auto next = real<int (*)(Display*, unsigned int, XkbStatePtr)>("XkbGetState");
  return next(display, device, state);
}

int XGrabServer(Display* display) {
  reached("grab", display);
  static const auto next = real<int (*)(Display*)>("XGrabServer");
  return next(display);
}

int nanosleep(const struct timespec* duration, struct timespec* left) {
  reached("sleep", nullptr);
  static const auto next = real<int (*)(const struct timespec*, struct timespec*)>("nanosleep");
  return next(duration, left);
}

}  // extern "C"

int main(int argc, char** argv) {
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  int first = 1;
  if (argc > 2 && (std::strcmp(argv[1], "--die-at") == 0 || std::strcmp(argv[1], "--pause-at") == 0)) {
    if (!parse_interruption(argv[1], argv[2])) {
      std::fprintf(stderr, "typing_process: %s wants POINT:N\n", argv[1]);
      return 2;
    }
    first = 3;
  }
  for (int i = first; i < argc; ++i) {
    auto keyboard = vellora::platform::create_keyboard();
    if (!keyboard) {
      std::fprintf(stderr, "typing_process: %s\n", keyboard.error().long_form().c_str());
      return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    if (auto typed = (*keyboard)->type_text(argv[i]); !typed) {
      std::fprintf(stderr, "typing_process: %s\n", typed.error().long_form().c_str());
      return 1;
    }
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    std::printf("typed (%.1f ms)\n", took.count());
    std::fflush(stdout);
  }
  int signal = 0;
  sigwait(&ending, &signal);
  vellora::platform::give_back_bound_keys();
  return 0;
}
