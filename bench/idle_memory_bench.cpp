// Resident memory of the idle vellora program after many dictation
// sessions. The program runs on a private desktop (see desktop_program.h)
// with a generated tiny.en-sized model and keep-resident off, so every stop
// releases the model. Each session: the hot-key, one sentence spoken into
// the microphone and typed, the hot-key again. After each stop, once the
// models are released and a second has passed, the program's resident
// memory is read and compared with its value after start.
//
//   bench_idle_memory                  20 sessions
//   bench_idle_memory --sessions N     N sessions
//   bench_idle_memory --quick          2 sessions on the small test model
//   ... --program PATH                 another build of the program, to compare
//
// Target: back within 10 MiB of the value after start, after any number of
// sessions.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "desktop_program.h"
#include "support/pulse_server.h"

using namespace vellora;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  int sessions = quick ? 2 : 20;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--sessions") sessions = std::max(1, std::atoi(argv[i + 1]));
  }
  const fs::path model = fs::path(VELLORA_BINARY_DIR) / "models" / (quick ? "ggml-test-en.bin" : "ggml-tiny-en.bin");

  auto program = bench::DesktopProgram::start(bench::DesktopProgram::program_path(argc, argv), model);
  const fs::path sentence = program->home() / "sentence.wav";
  program->pulse().speak("Please write this down for me.", sentence);
  // A session then hears the sentence from the moment it records.
  program->pulse().keep_monitor_live();
  // The page and the tray settle after start; no one event says when they
  // have, so the baseline is taken a while after.
  std::this_thread::sleep_for(3s);
  const long start_kib = program->resident_kib();
  fmt::print("idle memory of the vellora program, {} sessions with {} (keep-resident off)\n", sessions,
             model.filename().string());
  fmt::print("after start: {:.1f} MiB\n", start_kib / 1024.0);

  std::vector<long> after;
  int unheard = 0;
  for (int n = 1; n <= sessions; ++n) {
    program->start_dictation();
    program->pulse().play(sentence);
    if (!program->wait_line("[dictation] final", 120s)) ++unheard;
    program->stop_dictation();
    std::this_thread::sleep_for(1s);  // idle a moment, as between a person's sessions
    after.push_back(program->resident_kib());
    fmt::print("after session {:2}: {:.1f} MiB ({:+.1f})\n", n, after.back() / 1024.0,
               (after.back() - start_kib) / 1024.0);
  }
  const long worst = *std::max_element(after.begin(), after.end());
  const bool met = worst - start_kib <= 10 * 1024;
  fmt::print("idle after {} sessions: {:.1f} MiB, {:+.1f} MiB against start; worst after any session {:+.1f} MiB "
             "(target within 10 MiB) {}\n",
             sessions, after.back() / 1024.0, (after.back() - start_kib) / 1024.0, (worst - start_kib) / 1024.0,
             met ? "ok" : "MISSED");
  if (unheard > 0) fmt::print("({} sessions gave no final)\n", unheard);
  return 0;
}
