// Prints numbered lines from one thread while another asks whether a
// microphone is there, as the window does every 1.5 s while the program
// prints its event lines, and writes a line of PortAudio's chatter the way
// PortAudio does after each probe; then ends the way the vellora program
// ends.
//
//   print_while_probing LINES
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "audio/library_calls.h"
#include "audio/recent_availability.h"
#include "core/stderr_relay.h"

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 20000;
  std::atomic<bool> printing{true};
  std::thread prober([&] {
    while (printing.load()) {
      (void)vellora::audio::recent_input_device_available(std::chrono::milliseconds(0));
      std::fprintf(stderr, "Expression 'paInvalidSampleRate' failed in 'src/hostapi/alsa/pa_linux_alsa.c', line: 2050\n");
    }
  });
  for (int i = 0; i < lines; ++i) fmt::print(stderr, "[test] line {}\n", i);
  printing.store(false);
  prober.join();
  // As the program does: no thread is cut off inside the capture library.
  vellora::audio::library::hold();
  std::fflush(nullptr);
  vellora::stderr_relay::flush();
  std::_Exit(0);
}
