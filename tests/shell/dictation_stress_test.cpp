// Starting and stopping the dictation service many times in quick succession
// from several threads, while other threads use the rest of the service.
// Also run under ThreadSanitizer by scripts/test.
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dictation_fakes.h"
#include "platform/backend.h"
#include "platform/headless/backend.h"
#include "platform/headless/recording_app.h"
#include "shell/dictation.h"
#include "support/process_scan.h"
#include "support/temp_home.h"

namespace vellora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support;

TEST(DictationStressTest, QuickStartsAndStopsFromSeveralThreads) {
  platform::use_backend(platform::headless::backend());
  TempHome home;
  ScriptedWhisper whisper;
  ScriptedMicrophone mic;
  whisper.say_by_default("merhaba dunya");
  // Every session hears one utterance and then the start of another, so that
  // stops land in the middle of decodes, typing and flushes.
  std::vector<audio::Block> audio = utterance();
  const auto more = blocks(8, 0);
  audio.insert(audio.end(), more.begin(), more.end());
  mic.send_at_every_open(audio);
  platform::headless::RecordingApp recording;
  const platform::AppHandle app = recording.handle();
  // Sanitizer run-times start a thread of their own with the first thread.
  std::thread([] {}).join();
  const std::vector<pid_t> threads_before = thread_ids();

  constexpr int kCycles = 50;
  constexpr int kWorkers = 4;
  {
    DictationService service(dictation::Parts{
        .load_engine = [&](const fs::path& model,
                           std::string_view language) { return WhisperEngine::load(model, language, whisper); },
        .build_corrector = [](const std::optional<fs::path>&,
                              std::string_view) -> Result<AnyCorrector> { return AnyCorrector::Passthrough{}; },
        .open_microphone = mic.opener(),
    });

    std::atomic<int> next_cycle{0};
    std::atomic<int> failures{0};
    std::atomic<bool> workers_done{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&] {
        for (int n; (n = next_cycle++) < kCycles;) {
          const auto corrector = n % 3 == 0 ? std::optional<fs::path>() : std::optional<fs::path>("/c.gguf");
          if (!service.start(app, "/m.bin", n % 2 == 0 ? "en" : "tr", corrector)) ++failures;
          std::this_thread::sleep_for(std::chrono::milliseconds(n % 5 * 7));
          if (!service.stop(app)) ++failures;
        }
      });
    }
    // Meanwhile: the window and the tray read and edit the transcript, the
    // settings switch the flags, keep-resident warms up and releases.
    std::thread bystander([&] {
      for (int i = 0; !workers_done.load(); ++i) {
        (void)service.transcript();
        (void)service.models_resident();
        if (i % 3 == 0) service.set_transcript("bir\niki");
        if (i % 7 == 0) service.clear();
        if (i % 5 == 0) service.set_inject_enabled(i % 10 == 0);
        if (i % 11 == 0) service.set_keep_models(i % 22 == 0);
        if (i % 13 == 0 && !service.warm_all("/m.bin", "en", std::nullopt)) ++failures;
        if (i % 17 == 0) service.drop_models();
        std::this_thread::sleep_for(3ms);
      }
    });
    for (auto& worker : workers) worker.join();
    workers_done = true;
    bystander.join();

    EXPECT_FALSE(service.is_running());
    EXPECT_EQ(failures.load(), 0);
    // Starts that found a session running were no-ops; many others ran one.
    EXPECT_GE(mic.opens(), 5);
    // Sessions let go without waiting (a start that found an older handle)
    // end by themselves now that `running` is clear.
    EXPECT_TRUE(wait_until([&] { return threads_not_in(threads_before).empty(); }, 10s))
        << threads_not_in(threads_before).size() << " threads started by the test are left";
    for (const auto& e : recording.events()) EXPECT_NE(e.name, "dictation://error") << e.payload;
  }
  EXPECT_THAT(whisper.alive(), ::testing::IsEmpty()) << "every engine was freed";
}

}  // namespace
}  // namespace vellora
