// The program on the update's road, for the restart test: it holds a
// corrector with the real llama-server, as the dictation service's slot holds
// one, then installs the release the test's feed offers and restarts into it
// like the program does (the Linux updater, execv).
//
//   restart_fixture FEED_BASE PUBKEY_BASE64 PROGRAM CORRECTOR_MODEL
//
// Prints "server <pid>" once the server is ready. On success the installed
// PROGRAM replaces this process; VELLORA_TEST_OLD_SERVER tells it the pid.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/corrector.h"
#include "platform/app.h"
#include "platform/headless/recording_app.h"
#include "platform/linux/updater.h"
#include "platform/updater.h"
#include "shell/hosts.h"
#include "shell/updater.h"

int main(int argc, char** argv) {
  using namespace vellora;
  if (argc != 5) {
    std::fprintf(stderr, "usage: restart_fixture FEED_BASE PUBKEY_BASE64 PROGRAM CORRECTOR_MODEL\n");
    return 2;
  }
  hosts::override_for_testing(argv[1], argv[1]);
  platform::headless::RecordingApp app;
  platform::UpdaterConfig config = updater::plugin_config();
  config.pubkey = argv[2];
  platform::linux::UpdaterOptions options;
  options.executable = argv[3];
  options.use_proxy = false;
  options.plain_http = true;  // the test's feed is a loopback HTTP server
  platform::register_updater(app.handle(), platform::linux::create_updater(config, options));

  auto corrector = AnyCorrector::from_path(std::filesystem::path(argv[4]), "tr");
  if (!corrector || corrector->llama_server() == nullptr) {
    std::fprintf(stderr, "restart_fixture: no llama-server: %s\n",
                 corrector ? "pass-through" : corrector.error().long_form().c_str());
    return 1;
  }
  const pid_t server = corrector->llama_server()->pid();
  ::setenv("VELLORA_TEST_OLD_SERVER", std::to_string(server).c_str(), 1);
  std::printf("server %d\n", server);
  std::fflush(stdout);

  auto installed = updater::install_update(app.handle());
  std::fprintf(stderr, "restart_fixture: no restart: %s\n",
               installed ? "the updater returned" : installed.error().long_form().c_str());
  return 1;
}
