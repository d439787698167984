// A private PulseAudio server for tests that need a microphone.
//
// The server lives in a temporary folder and has one null sink, "virt_out",
// whose monitor is the default source: whatever is played into the sink is
// what a program recording from the default input device hears. PortAudio
// reaches it through ALSA's "default" device once env() is in the
// environment. Recording starts delivering samples 1.4–2 s after a stream
// starts, and sound played meanwhile loses its start, unless
// keep_monitor_live() is in force.
//
//   PulseServer pulse;                     // started; throws when it cannot start
//   pulse.apply_env();                     // this process now talks to it
//   pulse.speak("bir iki üç", wav);        // espeak-ng into a WAV file
//   auto player = pulse.start_play(wav);   // paplay into the null sink
//   ...                                    // stopped by PID when `pulse` goes
//
// Like every helper started with spawn_test_child, the server also ends when
// the thread that started it ends, so start it from the test's own thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/process.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace vellora::testing_support {

class PulseServer {
 public:
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  pid_t pid() const { return server_.pid(); }

  // The variables that point a client at this server and keep its files
  // (and those of espeak-ng and pactl) in the server's folder: HOME,
  // XDG_RUNTIME_DIR, PULSE_RUNTIME_PATH, PULSE_STATE_PATH, PULSE_SERVER,
  // PULSE_COOKIE.
  const std::vector<std::pair<std::string, std::string>>& env() const { return env_; }

  // Puts env() into this process's environment; the previous values return
  // when the server object goes.
  void apply_env();

  // Runs a program to its end with env() added to its environment.
  process::Output run(const std::string& program, const std::vector<std::string>& args) const;
  // Starts a program with env() added, without waiting for it.
  process::Child start(const std::string& program, const std::vector<std::string>& args) const;

  // Writes `words` as speech (espeak-ng, 22050 Hz mono 16-bit) to `wav`.
  void speak(const std::string& words, const std::filesystem::path& wav, const std::string& voice = "en") const;
  // Plays a sound file into the null sink; play() waits for its end.
  void play(const std::filesystem::path& wav) const;
  process::Child start_play(const std::filesystem::path& wav) const;

  // Keeps a reader with a 20 ms latency on the sink's monitor until the
  // server stops. Without one the idle null sink renders its sound in 2 s
  // blocks, so a stream that starts recording hears nothing for up to 2 s
  // and loses the start of what is played in that time; with one, every
  // stream hears all that is played once it is ready (within a block).
  void keep_monitor_live();

  // How many record streams the process holds on the server now (pactl's
  // source outputs whose application.process.id is `pid`).
  std::size_t record_streams_of(pid_t pid) const;

  // Stops the server (SIGTERM, then SIGKILL after 5 s) and waits for it.
  void stop();

 private:
  std::vector<std::string> with_env(const std::string& program, const std::vector<std::string>& args) const;

  TempDir dir_;
  std::vector<std::pair<std::string, std::string>> env_;
  // Declared before the server, so the old values return only after the
  // server has stopped.
  std::vector<std::unique_ptr<ScopedEnv>> applied_env_;
  process::Child server_;
  std::optional<process::Child> monitor_reader_;
  std::thread monitor_drain_;  // reads what the monitor reader prints, so that it never blocks
};

}  // namespace vellora::testing_support
