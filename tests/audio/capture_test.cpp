// Real capture from a private PulseAudio server while espeak-ng's speech is
// played into its null sink, through both capture libraries: the server's
// own (libpulse), which the program uses whenever a server runs, and
// PortAudio through ALSA, its fallback without one; and a PortAudio stream
// dropped while another call is inside the library.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "audio/library_calls.h"
#include "audio/microphone.h"
#include "audio/recent_availability.h"
#include "support/captures_stderr.h"
#include "support/process_scan.h"
#include "support/pulse_server.h"
#include "support/speech.h"
#include "support/wait.h"

namespace vellora::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::PulseServer;
using testing_support::thread_ids;
using testing_support::threads_not_in;

// Seconds from the first to the last sample louder than 5 % of the peak.
double speech_seconds(const std::vector<float>& samples, std::uint32_t rate) {
  float peak = 0;
  for (float s : samples) peak = std::max(peak, std::abs(s));
  const float threshold = 0.05f * peak;
  auto loud = [&](float s) { return std::abs(s) > threshold; };
  const auto first = std::find_if(samples.begin(), samples.end(), loud);
  const auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
  if (first == samples.end()) return 0;
  return static_cast<double>(std::distance(first, last.base()) - 1) / rate;
}

float rms(const Block& block) {
  double sum = 0;
  for (float s : block) sum += static_cast<double>(s) * s;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(block.size())));
}

struct Library {
  const char* name;
  std::unique_ptr<Host> (*make)();
  const char* default_name;  // the name of the default input through it
};

const Library kLibraries[] = {
    {"libpulse", default_host, "Monitor of Null Output"},
    {"PortAudio", portaudio_host, "default"},
};

class RealCaptureTest : public ::testing::TestWithParam<Library>, protected testing_support::CapturesStderr {
 protected:
  static void SetUpTestSuite() {
    pulse_ = new PulseServer();
    pulse_->apply_env();
  }
  static void TearDownTestSuite() {
    delete pulse_;
    pulse_ = nullptr;
  }
  static PulseServer* pulse_;
};

PulseServer* RealCaptureTest::pulse_ = nullptr;

TEST_P(RealCaptureTest, SpeechPlayedIntoTheSinkArrivesInBlocksOfTheRightLength) {
  const fs::path spoken_path = pulse_->dir() / "speech.wav";
  const fs::path wav_path = pulse_->dir() / "speech-after-silence.wav";
  const std::string words = "Good morning. This is a test of the microphone, one two three four five.";
  pulse_->speak(words, spoken_path);
  // A sink that starts playing rewinds over what it rendered ahead, and its
  // monitor loses up to a fragment of that: let it lose silence.
  ASSERT_TRUE(pulse_->run("sox", {spoken_path.string(), wav_path.string(), "pad", "0.5", "0"}).status.success());
  // espeak-ng speaks the same words the same way each time.
  const auto spoken = testing_support::speak(words);
  ASSERT_TRUE(spoken) << spoken.error().long_form();
  const double played = speech_seconds(*spoken, kSampleRate);
  ASSERT_GT(played, 2.0);

  // Before counting, the threads that stay for the run: standard error's
  // relay, and the capture library's own.
  capture_stderr();
  ASSERT_TRUE(library::call<bool>(5s, [] { return true; }));
  const std::vector<pid_t> threads_before = thread_ids();
  auto [tx, rx] = channel::unbounded<Block>();
  std::optional<Microphone> mic;
  {
    auto host = GetParam().make();
    auto opened = open(*host, std::nullopt, std::move(tx));
    ASSERT_TRUE(opened) << opened.error().long_form();
    mic.emplace(std::move(*opened));
  }
  EXPECT_EQ(mic->name(), GetParam().default_name);
  EXPECT_EQ(mic->sample_rate(), 16000u);

  std::vector<Block> blocks;
  auto receive = [&](std::chrono::milliseconds wait) {
    auto block = rx.recv_timeout(wait);
    if (block) blocks.push_back(std::move(*block));
    return block.has_value();
  };
  // Samples start to flow about two seconds after the stream starts.
  ASSERT_TRUE(receive(15s)) << "no audio from the default device";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(receive(2s));
  const std::size_t silent_blocks = blocks.size();

  auto player = pulse_->start_play(wav_path);
  for (;;) {
    receive(100ms);
    auto ended = player.try_wait();
    ASSERT_TRUE(ended);
    if (*ended) {
      EXPECT_TRUE((*ended)->success()) << (*ended)->describe();
      break;
    }
  }
  // The sink's latency: the end of the speech arrives a little after paplay ends.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(receive(2s));

  // Dropping must neither hang nor leave a thread behind.
  const auto drop_start = std::chrono::steady_clock::now();
  mic.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - drop_start, 3s);
  for (;;) {
    auto block = rx.recv_timeout(2s);
    if (!block) {
      EXPECT_EQ(block.error(), channel::RecvError::Closed) << "the stream kept the sender";
      break;
    }
    blocks.push_back(std::move(*block));
  }
  testing_support::wait_until([&] { return threads_not_in(threads_before).empty(); }, 2s, 20ms);
  EXPECT_THAT(threads_not_in(threads_before), ::testing::IsEmpty()) << "threads left behind";
  EXPECT_EQ(captured_stderr(), "") << "the capture libraries printed";

  std::vector<float> captured;
  for (const auto& block : blocks) {
    ASSERT_EQ(block.size(), kBlockSamples);
    captured.insert(captured.end(), block.begin(), block.end());
  }
  for (std::size_t i = 0; i < silent_blocks; ++i) EXPECT_LT(rms(blocks[i]), 1e-4f) << "block " << i << " before the speech";
  const auto loud = std::count_if(blocks.begin(), blocks.end(), [](const Block& b) { return rms(b) > 0.01f; });
  EXPECT_GE(loud, static_cast<long>(played * 10 / 2)) << "speech fills at least half of its blocks";
  EXPECT_LE(loud, static_cast<long>(played * 10 + 2));

  const double heard = speech_seconds(captured, kSampleRate);
  EXPECT_NEAR(heard / played, 1.0, 0.02) << "played " << played << " s, captured " << heard << " s";
  std::printf("%s captured speech: %.3f s of %.3f s played (%+.2f %%)\n", GetParam().name, heard, played,
              (heard / played - 1) * 100);
}

TEST_P(RealCaptureTest, DevicesAreFoundByNameAndAnUnknownNameFallsBack) {
  EXPECT_TRUE(recent_input_device_available());
  struct Case {
    const char* requested;
    const char* opened;
    const char* warning;
  };
  const bool pulse = std::string_view(GetParam().name) == "libpulse";
  const Case cases[] = {
      // PortAudio lists ALSA's devices, libpulse the server's sources.
      {pulse ? "NULL OUT" : "PULSE", pulse ? "Monitor of Null Output" : "pulse", ""},
      {"yok böyle mikrofon", GetParam().default_name,
       "[audio] 'yok böyle mikrofon' bulunamadı, varsayılan kullanılıyor\n"},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = channel::unbounded<Block>();
    capture_stderr();
    {
      auto host = GetParam().make();
      auto mic = open(*host, c.requested, std::move(tx));
      ASSERT_TRUE(mic) << mic.error().long_form();
      EXPECT_EQ(mic->name(), c.opened);
    }  // dropped before any sample arrived
    EXPECT_EQ(captured_stderr(), c.warning);
    EXPECT_EQ(rx.recv_timeout(2s), std::unexpected(channel::RecvError::Closed));
  }
}

INSTANTIATE_TEST_SUITE_P(Libraries, RealCaptureTest, ::testing::ValuesIn(kLibraries),
                         [](const auto& info) { return std::string(info.param.name); });

class StreamBehindAStuckCallTest : public ::testing::Test, protected testing_support::CapturesStderr {
 protected:
  PulseServer pulse_;
};

// A PortAudio stream dropped while another call is inside the capture
// library (as one waiting on a stalled sound server is) passes no more
// audio on and reports nothing, and closes once that call returns.
TEST_F(StreamBehindAStuckCallTest, ADroppedStreamPassesNothingOnAndClosesOnceTheCallInFrontReturns) {
  pulse_.apply_env();
  capture_stderr();
  auto [tx, rx] = channel::unbounded<Block>();
  std::optional<Microphone> mic;
  {
    auto host = portaudio_host();
    auto opened = open(*host, std::nullopt, std::move(tx));
    ASSERT_TRUE(opened) << opened.error().long_form();
    mic.emplace(std::move(*opened));
  }
  ASSERT_TRUE(rx.recv_timeout(15s)) << "no audio from the default device";
  ASSERT_EQ(pulse_.record_streams_of(::getpid()), 1u);

  auto gate = std::make_shared<std::latch>(1);
  auto inside = std::make_shared<std::promise<void>>();
  auto entered = inside->get_future();
  library::post([gate, inside] {
    inside->set_value();
    gate->wait();
  });
  ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);
  const auto dropped = std::chrono::steady_clock::now();
  mic.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 6s) << "the drop waited beyond its bound";
  while (rx.recv_timeout(0ms)) {
  }  // sent before the drop
  EXPECT_EQ(rx.recv_timeout(1s), std::unexpected(channel::RecvError::Timeout)) << "audio after the drop";

  gate->count_down();
  EXPECT_EQ(rx.recv_timeout(5s), std::unexpected(channel::RecvError::Closed)) << "the stream was never closed";
  EXPECT_TRUE(testing_support::wait_until([&] { return pulse_.record_streams_of(::getpid()) == 0u; }, 5s, 100ms))
      << "the server still lists the stream";
  EXPECT_EQ(captured_stderr(), "");
}

}  // namespace
}  // namespace vellora::audio
