/*
 * Runs a PulseAudio server inside a temporary folder and drives client tools against it through
 * env, which puts this server's variables in front of each command so that only the child sees
 * them. The constructor builds the variables, writes a startup script, starts the server and polls
 * pactl info until it answers. stop(), which the destructor also runs, ends the optional monitor
 * reader and its drain thread before it ends the server.
 */
#include "support/pulse_server.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/env.h"
#include "support/files.h"
#include "support/xvfb_server.h"

namespace vellora::testing_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every path lies under dir; PULSE_SERVER names the native socket that module-native-protocol-unix
// makes inside PULSE_RUNTIME_PATH.
std::vector<std::pair<std::string, std::string>> server_env(const fs::path& dir) {
  const std::string runtime = (dir / "runtime").string();
  return {
      {"HOME", dir.string()},
      {"XDG_RUNTIME_DIR", dir.string()},
      {"PULSE_RUNTIME_PATH", runtime},
      {"PULSE_STATE_PATH", (dir / "state").string()},
      {"PULSE_SERVER", "unix:" + runtime + "/native"},
      {"PULSE_COOKIE", (dir / "cookie").string()},
  };
}

// Builds an argument list for env: {"HOME","/t"}, "pactl", {"info"} gives HOME=/t pactl info.
std::vector<std::string> env_args(const std::vector<std::pair<std::string, std::string>>& env,
                                  const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  out.push_back(program);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

process::Child start_server(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& env) {
  {
    std::ofstream script(dir / "test.pa");
    script << "load-module module-native-protocol-unix auth-anonymous=1\n"
              "load-module module-null-sink sink_name=virt_out\n"
              "set-default-source virt_out.monitor\n";
  }
  // setpriv execs `env`, which execs the server: the child's PID is the
  // server's, and the parent-death signal set first stays through both, so
  // the server ends with the test even when the test is killed.
  auto child = spawn_test_child(
      "env",
      env_args(env, "pulseaudio",
               {"-n", "-F", (dir / "test.pa").string(), "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                "--use-pid-file=no", "--log-target=file:" + (dir / "pulse.log").string()}),
      {.in = process::Stdio::Null, .out = process::Stdio::Null, .err = process::Stdio::Null});
  // Only a failure to spawn throws here; a server that exits at once is caught by the
  // constructor's readiness loop.
  if (!child) throw std::runtime_error("pulseaudio did not start: " + child.error().long_form());
  return std::move(*child);
}

}  // namespace

// env_ is declared before server_, so it is filled before start_server reads it.
PulseServer::PulseServer() : env_(server_env(dir_.path())), server_(start_server(dir_.path(), env_)) {
  // Ready once a client gets an answer.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // Each pass first checks whether the server has ended, which throws with its log, and then asks
  // pactl info. The deadline is tested after the probe, so at least one probe runs, and probes
  // repeat every 50 ms for up to 15 s.
  for (;;) {
    auto ended = server_.try_wait();
    if (ended && *ended) {
      throw std::runtime_error("pulseaudio ended at start (" + (*ended)->describe() +
                               "): " + read_file(dir() / "pulse.log"));
    }
    auto info = run("pactl", {"info"});
    if (info.status.success()) break;
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("pulseaudio does not answer: " + info.err + read_file(dir() / "pulse.log"));
    }
    std::this_thread::sleep_for(50ms);
  }
}

PulseServer::~PulseServer() { stop(); }

void PulseServer::apply_env() {
  // A second set of ScopedEnv objects would save this server's own values as the ones to restore;
  // setting the values again keeps the one saved copy of the originals.
  if (!applied_env_.empty()) {
    // Already saved: only put the values back in place.
    for (const auto& [name, value] : env_) vellora::env::set_process_environment(name.c_str(), value);
    return;
  }
  for (const auto& [name, value] : env_) applied_env_.push_back(std::make_unique<ScopedEnv>(name, value));
}

std::vector<std::string> PulseServer::with_env(const std::string& program, const std::vector<std::string>& args) const {
  return env_args(env_, program, args);
}

process::Output PulseServer::run(const std::string& program, const std::vector<std::string>& args) const {
  // A program that runs but fails does not throw; callers read its status.
  auto out = process::run("env", with_env(program, args));
  if (!out) throw std::runtime_error(program + " did not run: " + out.error().long_form());
  return std::move(*out);
}

process::Child PulseServer::start(const std::string& program, const std::vector<std::string>& args) const {
  auto child = process::Child::spawn("env", with_env(program, args),
                                     {.in = process::Stdio::Null, .out = process::Stdio::Null, .err = process::Stdio::Null});
  if (!child) throw std::runtime_error(program + " did not start: " + child.error().long_form());
  return std::move(*child);
}

void PulseServer::speak(const std::string& words, const fs::path& wav, const std::string& voice) const {
  auto out = run("espeak-ng", {"-v", voice, "-w", wav.string(), words});
  if (!out.status.success()) throw std::runtime_error("espeak-ng failed: " + out.err);
}

void PulseServer::play(const fs::path& wav) const {
  auto out = run("paplay", {"-d", "virt_out", wav.string()});
  if (!out.status.success()) throw std::runtime_error("paplay failed: " + out.err);
}

process::Child PulseServer::start_play(const fs::path& wav) const {
  return start("paplay", {"-d", "virt_out", wav.string()});
}

void PulseServer::keep_monitor_live() {
  if (monitor_reader_) return;
  auto child = spawn_test_child(
      "env", with_env("parec", {"--latency-msec=20", "-d", "virt_out.monitor", "--raw", "--format=s16le", "--channels=1",
                                "--rate=8000"}),
      {.in = process::Stdio::Null, .out = process::Stdio::Pipe, .err = process::Stdio::Null});
  if (!child) throw std::runtime_error("parec did not start: " + child.error().long_form());
  monitor_reader_.emplace(std::move(*child));
  // The sink renders in short blocks from the first sound the reader gets:
  // the block it was in when the reader came still ran its length.
  std::promise<void> heard;
  // The future is taken before the promise moves into the thread.
  auto first_sound = heard.get_future();
  monitor_drain_ = std::thread([fd = monitor_reader_->stdout_fd(), heard = std::move(heard)]() mutable {
    char buffer[4096];
    bool first = true;
    // Reads until parec's pipe ends. The exchange makes the first successful read the only one
    // that sets the promise.
    while (::read(fd, buffer, sizeof buffer) > 0) {
      if (std::exchange(first, false)) heard.set_value();
    }
  });
  // On a timeout the reader and the thread stay in place, and stop() ends them.
  if (first_sound.wait_for(15s) != std::future_status::ready) {
    throw std::runtime_error("the sink's monitor sent parec nothing: " + read_file(dir() / "pulse.log"));
  }
}

std::size_t PulseServer::record_streams_of(pid_t pid) const {
  auto out = run("pactl", {"list", "source-outputs"});
  if (!out.status.success()) throw std::runtime_error("pactl list source-outputs failed: " + out.err);
  // The quotes keep pid 42 from matching a stream of process 420.
  const std::string property = "application.process.id = \"" + std::to_string(pid) + "\"";
  std::size_t count = 0;
  // Searching again from at + 1 counts each occurrence once.
  for (std::size_t at = out.out.find(property); at != std::string::npos; at = out.out.find(property, at + 1)) ++count;
  return count;
}

void PulseServer::stop() {
  // The reader is stopped first so that its pipe closes and the drain thread's read returns, which
  // lets the join finish.
  if (monitor_reader_) stop_child(*monitor_reader_);
  if (monitor_drain_.joinable()) monitor_drain_.join();  // the pipe ended with the reader
  stop_child(server_, 5s);
}

}  // namespace vellora::testing_support
