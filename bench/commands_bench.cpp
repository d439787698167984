// The commands the window polls, timed through the dispatcher on the real
// back-end as a request from the page arrives: is_dictating and
// get_transcript (every 500 ms), permission_statuses (1.5 s),
// models_resident (2 s) and model_info (4 s, three device probes). Targets:
// under 1 ms each, model_info under 20 ms. The transcript holds 200 finals,
// a long dictation. The commands run with a private X server, as on a
// desktop: the accessibility row asks it whether XTest typing is offered.
// The microphone row gives the capture library's most recent answer and
// checks again in the background; it is timed twice: without a sound server
// and with a private PulseAudio server.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "platform/accessibility.h"
#include "platform/app.h"
#include "platform/headless/recording_app.h"
#include "platform/ipc.h"
#include "platform/keyboard.h"
#include "shell/dictation.h"
#include "shell/ipc.h"
#include "support/pulse_server.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/xvfb_server.h"

using namespace vellora;

namespace {

struct Figures {
  double median_us;
  double p99_us;
  double max_us;
  std::string last_answer;  // the JSON text of the last reply
};

// Times `call` (which the first three runs warm up) over `runs` runs.
Figures time_calls(const std::function<void()>& call, int runs) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs + 3; ++i) {
    const auto start = bench::Clock::now();
    call();
    const double us = bench::micros_since(start);
    if (i >= 3) times.push_back(us);
  }
  std::sort(times.begin(), times.end());
  const auto at = [&](double q) { return times[static_cast<std::size_t>(q * static_cast<double>(times.size() - 1))]; };
  return {at(0.5), at(0.99), times.back(), {}};
}

Figures time_command(const platform::AppHandle& app, const std::string& command, int runs) {
  std::string last_answer;
  Figures f = time_calls(
      [&] {
        bool answered = false;
        platform::Reply reply(command, [&](bool ok, const std::string& text) {
          answered = ok;
          last_answer = text;
        });
        platform::InvokeRequest request{command, nlohmann::json::object(), "main", reply};
        if (!invoke_handler(app, request) || !answered) {
          std::fprintf(stderr, "%s was not answered\n", command.c_str());
          std::exit(1);
        }
      },
      runs);
  f.last_answer = std::move(last_answer);
  return f;
}

// Whether the row of that index (0 microphone, 1 accessibility) reads granted.
bool granted(const std::string& permission_rows, std::size_t row) {
  const auto rows = nlohmann::json::parse(permission_rows, nullptr, false);
  return rows.is_array() && rows.size() > row && rows[row].value("granted", false);
}
bool microphone_granted(const std::string& permission_rows) { return granted(permission_rows, 0); }

}  // namespace

int main(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);

  // A home of its own: the settings file and the models folder are read on
  // every model_info call. Static, so that an exit on an unanswered command
  // removes it as well.
  static const testing_support::TempHome home;
  // The sound server before the display: started with one, it would launch
  // a session bus for itself. This process talks to it only from the second
  // round on.
  testing_support::PulseServer pulse;
  auto xvfb = testing_support::XvfbServer::start();
  if (!xvfb) {
    std::fprintf(stderr, "no X server: %s\n", xvfb.error().long_form().c_str());
    return 1;
  }
  const testing_support::ScopedEnv display("DISPLAY", (*xvfb)->display());

  platform::headless::RecordingApp recording;
  const platform::AppHandle app = recording.handle();
  auto state = std::make_shared<AppState>();
  std::string finals;
  for (int i = 0; i < 200; ++i) finals += "Bu bir dikte cümlesidir ve biraz uzundur.\n";
  state->service.set_transcript(finals);
  app.manage(state);

  struct Row {
    const char* command;
    double target_us;
    int runs;
  };
  const Row rows[] = {
      {"is_dictating", 1000, quick ? 2000 : 20000},      {"get_transcript", 1000, quick ? 2000 : 20000},
      {"permission_statuses", 1000, quick ? 20 : 1000}, {"models_resident", 1000, quick ? 2000 : 20000},
      {"model_info", 20000, quick ? 30 : 300},
  };
  std::printf("%-20s %10s %10s %10s %10s  %s\n", "command", "median µs", "p99 µs", "max µs", "target µs", "");
  bool all_met = true;
  for (const Row& row : rows) {
    const Figures f = time_command(app, row.command, row.runs);
    const bool met = f.p99_us < row.target_us;
    all_met = all_met && met;
    std::printf("%-20s %10.1f %10.1f %10.1f %10.0f  %s\n", row.command, f.median_us, f.p99_us, f.max_us, row.target_us,
                met ? "ok" : "OVER TARGET");
    if (std::string_view(row.command) == "permission_statuses") {
      std::printf("  microphone row without a sound server: %s; accessibility row (Xvfb with XTest): %s\n",
                  microphone_granted(f.last_answer) ? "granted" : "not granted",
                  granted(f.last_answer, 1) ? "granted" : "not granted");
    }
  }
  {
    // The accessibility row's question alone, on the connection it keeps,
    // beside what opening a connection for each question costs.
    const int runs = quick ? 20 : 1000;
    const Figures kept = time_calls([] { (void)platform::accessibility_trusted(); }, runs);
    const Figures fresh = time_calls([] { (void)platform::create_keyboard(); }, runs);
    std::printf("%-20s %10.1f %10.1f %10.1f\n", "  typing check alone", kept.median_us, kept.p99_us, kept.max_us);
    std::printf("%-20s %10.1f %10.1f %10.1f   (a new X connection per question, for comparison)\n",
                "  new connection", fresh.median_us, fresh.p99_us, fresh.max_us);
  }
  {
    pulse.apply_env();
    // As on a desktop whose sound server ran before the program: the row
    // has seen the server (its background check has run) before timing.
    for (int i = 0; i < 100 && !microphone_granted(time_command(app, "permission_statuses", 1).last_answer); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const Figures f = time_command(app, "permission_statuses", quick ? 20 : 1000);
    const bool met = f.p99_us < 1000;
    all_met = all_met && met;
    std::printf("%-20s %10.1f %10.1f %10.1f %10.0f  %s\n", "  with PulseAudio", f.median_us, f.p99_us, f.max_us,
                1000.0, met ? "ok" : "OVER TARGET");
    std::printf("  microphone row with PulseAudio: %s\n", microphone_granted(f.last_answer) ? "granted" : "not granted");
  }
  std::printf("%s\n", all_met ? "every polled command is within its target (p99)" : "some command is over its target");
  return 0;
}
