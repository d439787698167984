// Calls into the capture library that may wait on something outside the
// process: PortAudio's initialisation and device opens, and ALSA's PCM
// plugins underneath (JACK's, whose metadata database a dead process can
// leave locked for good; PulseAudio's, on a server that took the connection
// and went quiet). They run one at a time on a thread of the library's own,
// and a caller waits for its call at most for a bound of its choosing: a
// library that stops answering costs a caller that bound, never a hang, and
// never puts a second thread inside it.
//
//   auto code = library::call<PaError>(5s, [] { return Pa_Initialize(); });
//   if (!code) ...      // Unanswered::Late: no answer within 5 s
//
// A call whose caller gave up goes on; what it returns is released on the
// library's thread. Bodies own what they use (no references into the
// caller's frame), since the caller may be gone when they run.
//
// What lets go of something the library holds (a stream's close,
// PortAudio's termination) goes through `let_go` instead: it is never
// dropped, and runs ahead of the calls that have not started, so that a
// microphone closed while the library does not answer closes as soon as it
// answers again, before anything else reaches the device.
//
// At the program's end, and before it replaces itself with another program,
// `hold` waits for the call in progress, with a bound, and starts no other:
// a thread cut off inside the library can leave its shared state locked for
// every later program of the user's. `exit()` holds by itself; a program
// that ends with std::_Exit or an exec calls it first.
#pragma once

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace vellora::audio::library {

using namespace std::chrono_literals;

// How long the program's end waits for a call in progress.
inline constexpr std::chrono::milliseconds kEndWait = 2s;

enum class Unanswered {
  Busy,  // try_call: another call is inside the library or waiting for it
  Late,  // no answer within the bound, or a call in progress has been
         // inside the library for longer than the bound already (or no
         // thread could be started to make the call)
  Held,  // the program is ending: no call starts any more
};

// Whether the current thread is the library's own (where calls run at once).
bool on_library_thread();

// Posts a body that nobody waits for; it runs once the calls before it have
// returned. Dropped, unrun, if the program ends first.
void post(std::move_only_function<void()> body);

// Runs `body`, which lets go of something the library holds, on the
// library's thread once the call in progress and the releases before it
// have returned, ahead of every call not yet started. Its caller waits at
// most `bound`, and not at all behind a call that has been inside the
// library for longer than that (Late); the body runs all the same. While
// the program ends (Held) it waits for release(). A failure inside it is
// reported as a panic of the library's thread, not thrown at the caller.
std::expected<void, Unanswered> let_go(std::chrono::milliseconds bound, std::move_only_function<void()> body);

// Waits at most `bound` for the call in progress, drops the calls not yet
// started, and starts no other call until release(). Releases (let_go) stay
// queued, and run after release().
void hold(std::chrono::milliseconds bound = kEndWait);
void release();

namespace detail {

enum class Turn { Wait, OnlyIfFree };

// Runs `body` on the library's thread and waits for it until `bound` has
// passed. An exception the body threw is thrown here.
std::expected<void, Unanswered> run(std::move_only_function<void()> body, std::chrono::milliseconds bound, Turn turn);

template <class T, class Body>
std::expected<T, Unanswered> call(std::chrono::milliseconds bound, Body&& body, Turn turn) {
  if (on_library_thread()) {
    if constexpr (std::is_void_v<T>) {
      body();
      return {};
    } else {
      return body();
    }
  }
  if constexpr (std::is_void_v<T>) {
    return run(std::forward<Body>(body), bound, turn);
  } else {
    // Shared with the body: whichever lets go last releases the answer, on
    // the library's thread when the caller has given up.
    auto answer = std::make_shared<std::optional<T>>();
    auto ran = run([answer, body = std::forward<Body>(body)]() mutable { answer->emplace(body()); }, bound, turn);
    if (!ran) return std::unexpected(ran.error());
    return std::move(**answer);
  }
}

}  // namespace detail

// Runs `body` on the library's thread after the calls before it, and waits
// for its answer at most `bound` from now.
template <class T, class Body>
std::expected<T, Unanswered> call(std::chrono::milliseconds bound, Body&& body) {
  return detail::call<T>(bound, std::forward<Body>(body), detail::Turn::Wait);
}

// The same, only when no other call is in progress or waiting: Busy at once
// otherwise.
template <class T, class Body>
std::expected<T, Unanswered> try_call(std::chrono::milliseconds bound, Body&& body) {
  return detail::call<T>(bound, std::forward<Body>(body), detail::Turn::OnlyIfFree);
}

}  // namespace vellora::audio::library
