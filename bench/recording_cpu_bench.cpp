// CPU while recording silence: the microphone open on the default input of
// a private PulseAudio server (the monitor of a null sink, where nothing
// plays), its blocks taken off the channel as the session would, and the
// CPU time of this program and of the sound server over the same window,
// in percent of one core. Each capture library the program can use is
// measured: the sound server's own (libpulse), which the program uses
// whenever a server runs, and PortAudio, its fallback without one.
//
// CPU time is read from /proc/PID/task/*/schedstat (nanoseconds, all
// threads), wake-ups from each thread's context switches.
//
//   bench_recording_cpu           three 10 s windows per library, medians
//   bench_recording_cpu --quick   one 2 s window each
//
// Target: program and sound server together under 1 % of one core.
#include <fmt/format.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "audio/host.h"
#include "audio/microphone.h"
#include "bench_support.h"
#include "support/pulse_server.h"

using namespace vellora;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Usage {
  std::uint64_t cpu_ns = 0;
  std::uint64_t switches = 0;
};

// Summed over the process's threads alive now.
Usage usage_of(pid_t pid) {
  Usage total;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream schedstat(task.path() / "schedstat");
    std::uint64_t on_cpu = 0;
    if (schedstat >> on_cpu) total.cpu_ns += on_cpu;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        if (line.starts_with(key)) total.switches += std::stoull(line.substr(std::string_view(key).size()));
      }
    }
  }
  return total;
}

struct Window {
  double program_percent = 0;
  double server_percent = 0;
  double program_wakeups = 0;  // per second
  std::size_t blocks = 0;
};

// Records for `length` after the first block has arrived.
std::optional<Window> record(audio::Host& host, pid_t server, std::chrono::seconds length) {
  auto [tx, rx] = channel::unbounded<audio::Block>();
  auto mic = audio::open(host, std::nullopt, std::move(tx));
  if (!mic) {
    fmt::print(stderr, "the microphone did not open: {:#}\n", mic.error());
    return std::nullopt;
  }
  if (!rx.recv_timeout(15s)) {
    fmt::print(stderr, "no samples from the default input\n");
    return std::nullopt;
  }
  const Usage program_before = usage_of(::getpid());
  const Usage server_before = usage_of(server);
  const auto start = bench::Clock::now();
  Window window;
  while (bench::Clock::now() - start < length) {
    if (rx.recv_timeout(100ms)) ++window.blocks;
  }
  const double seconds = std::chrono::duration<double>(bench::Clock::now() - start).count();
  const Usage program_after = usage_of(::getpid());
  const Usage server_after = usage_of(server);
  window.program_percent = static_cast<double>(program_after.cpu_ns - program_before.cpu_ns) / 1e7 / seconds;
  window.server_percent = static_cast<double>(server_after.cpu_ns - server_before.cpu_ns) / 1e7 / seconds;
  window.program_wakeups = static_cast<double>(program_after.switches - program_before.switches) / seconds;
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  const int windows = quick ? 1 : 3;
  const auto length = quick ? 2s : 10s;

  testing_support::PulseServer pulse;
  pulse.apply_env();

  struct Library {
    const char* name;
    std::function<std::unique_ptr<audio::Host>()> make;
  };
  const Library libraries[] = {
      {"libpulse, 100 ms fragments (the program's choice)", audio::default_host},
      {"PortAudio through ALSA (without a server)", audio::portaudio_host},
  };
  fmt::print("CPU while recording silence, {} window(s) of {} s, medians (target: together < 1 % of one core)\n",
             windows, length.count());
  int failures = 0;
  for (const auto& library : libraries) {
    std::vector<double> program, server, together, wakeups;
    for (int i = 0; i < windows; ++i) {
      auto host = library.make();
      auto window = record(*host, pulse.pid(), length);
      if (!window) {
        ++failures;
        break;
      }
      program.push_back(window->program_percent);
      server.push_back(window->server_percent);
      together.push_back(window->program_percent + window->server_percent);
      wakeups.push_back(window->program_wakeups);
    }
    if (program.empty()) continue;
    fmt::print("  {:<50} program {:6.2f} %, sound server {:5.2f} %, together {:6.2f} %; program wake-ups {:6.0f}/s\n",
               library.name, bench::median(program), bench::median(server), bench::median(together),
               bench::median(wakeups));
  }
  return failures == 0 ? 0 : 1;
}
