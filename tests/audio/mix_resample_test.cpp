// Mono mix-down, resampling to 16 kHz and cutting into 1600-sample blocks:
// what the microphone's data callback does to every buffer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "audio/microphone.h"
#include "support/drain.h"

namespace vellora::audio {
namespace {

using namespace std::chrono_literals;
using testing_support::drain;
using ::testing::ElementsAreArray;
using ::testing::FloatEq;
using ::testing::Pointwise;

std::vector<float> ramp(std::size_t n, float start = 0.0f, float step = 1.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i);
  return v;
}

TEST(ToMonoTest, AveragesEachFrame) {
  struct Case {
    std::vector<float> samples;
    std::uint16_t channels;
    std::vector<float> mono;
  };
  const Case cases[] = {
      {{0.2f, 0.4f, -1.0f, 1.0f}, 2, {0.3f, 0.0f}},
      {{0.2f, 0.4f, 0.9f}, 2, {0.3f, 0.9f}},              // a short last frame is its own mean
      {{1, 2, 3, 4, 5}, 3, {2.0f, 4.5f}},                  // more than two channels
      {{0.5f, -0.25f, 1.0f}, 1, {0.5f, -0.25f, 1.0f}},     // one channel: unchanged
      {{0.5f, -0.25f, 1.0f}, 0, {0.5f, -0.25f, 1.0f}},     // no channel count: unchanged
      {{}, 2, {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(to_mono(c.samples, c.channels), Pointwise(FloatEq(), c.mono)) << c.channels << " channels";
  }
}

TEST(ResampleTest, EightKilohertzDoublesEveryBuffer) {
  const std::vector<float> in = {0.0f, 1.0f, 4.0f, 9.0f, 16.0f, -2.0f, 0.5f};
  const auto out = resample(in, 8000);
  ASSERT_EQ(out.size(), 2 * in.size());
  for (std::size_t j = 0; j < in.size(); ++j) {
    EXPECT_FLOAT_EQ(out[2 * j], in[j]) << j;
    if (j + 1 < in.size()) {
      EXPECT_FLOAT_EQ(out[2 * j + 1], (in[j] + in[j + 1]) / 2) << j;
    }
  }
  EXPECT_FLOAT_EQ(out.back(), in.back());  // the last sample is held, not extrapolated
}

TEST(ResampleTest, FortyEightKilohertzBuffersOf512FramesGive170Samples) {
  const auto in = ramp(512);
  const auto out = resample(in, 48000);
  ASSERT_EQ(out.size(), 170u);  // floor(170.67): the fraction is dropped at every buffer
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], 3.0f * static_cast<float>(i), 1e-3) << i;
}

TEST(ResampleTest, SixteenKilohertzIsUnchangedAndDegenerateInputGivesNothing) {
  const auto in = ramp(100, -1.0f, 0.02f);
  EXPECT_THAT(resample(in, 16000), Pointwise(FloatEq(), in));
  EXPECT_TRUE(resample({}, 48000).empty());
  EXPECT_TRUE(resample(in, 0).empty());
}

// Rounding of the read position must never read past the buffer: a NaN
// placed just behind it would show up. At 1 kHz a buffer of 2^20 + 1 frames
// gives more outputs than a float counts exactly, so the last read position
// rounds up to the buffer's length.
TEST(ResampleTest, NeverReadsPastTheBuffer) {
  struct Case {
    std::uint32_t rate;
    std::size_t n;
  };
  std::vector<Case> cases = {{1000, 1048577}};
  for (std::uint32_t rate : {7919u, 8000u, 11025u, 22050u, 44100u, 48000u, 96000u}) {
    for (std::size_t n : {1u, 2u, 441u, 4096u, 1000003u}) cases.push_back({rate, n});
  }
  for (const auto& [rate, n] : cases) {
    std::vector<float> buffer(n + 8, std::numeric_limits<float>::quiet_NaN());
    std::fill_n(buffer.begin(), n, 0.25f);
    const auto out = resample(std::span<const float>(buffer.data(), n), rate);
    EXPECT_EQ(out.size(), static_cast<std::size_t>(std::floor(16000.0f / static_cast<float>(rate) * static_cast<float>(n))));
    const auto bad = std::find_if(out.begin(), out.end(), [](float v) { return v != 0.25f; });
    EXPECT_EQ(bad, out.end()) << rate << " Hz, " << n << " samples: output " << (bad - out.begin()) << " is " << *bad;
  }
}

TEST(CaptureTest, SixteenKilohertzMonoIsCutIntoBlocksInOrder) {
  auto [tx, rx] = channel::unbounded<Block>();
  Capture capture(std::move(tx), 16000, 1, false);
  const auto signal = ramp(16000);
  // Odd buffer sizes, as a sound server hands them out, and one larger than a block.
  std::size_t pos = 0;
  for (std::size_t size : {34u, 34u, 1000u, 5000u, 138u, 9794u}) {
    capture.on_data(std::span<const float>(signal).subspan(pos, size));
    pos += size;
    EXPECT_LT(capture.pending_samples(), kBlockSamples);
  }
  ASSERT_EQ(pos, signal.size());
  const auto blocks = drain(rx);
  ASSERT_EQ(blocks.size(), 10u);
  std::vector<float> joined;
  for (const auto& block : blocks) {
    ASSERT_EQ(block.size(), kBlockSamples);
    joined.insert(joined.end(), block.begin(), block.end());
  }
  EXPECT_THAT(joined, ElementsAreArray(signal));
  EXPECT_EQ(capture.pending_samples(), 0u);
}

TEST(CaptureTest, StereoAtFortyEightKilohertzIsMixedAndResampledPerBuffer) {
  auto [tx, rx] = channel::unbounded<Block>();
  Capture capture(std::move(tx), 48000, 2, true);
  std::vector<float> expected;
  for (int buffer = 0; buffer < 20; ++buffer) {
    // Left and right differ; their mean is a ramp that continues across buffers.
    std::vector<float> stereo;
    for (int f = 0; f < 512; ++f) {
      const float mean = static_cast<float>(buffer * 512 + f) / 1024.0f;
      stereo.push_back(mean + 0.5f);
      stereo.push_back(mean - 0.5f);
    }
    const auto mono = resample(to_mono(stereo, 2), 48000);
    EXPECT_EQ(mono.size(), 170u);
    expected.insert(expected.end(), mono.begin(), mono.end());
    capture.on_data(stereo);
  }
  // 20 × 170 = 3400 samples: two blocks sent, 200 waiting.
  const auto blocks = drain(rx);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(capture.pending_samples(), 200u);
  EXPECT_THAT(blocks[0], Pointwise(FloatEq(), std::vector<float>(expected.begin(), expected.begin() + 1600)));
  EXPECT_THAT(blocks[1], Pointwise(FloatEq(), std::vector<float>(expected.begin() + 1600, expected.begin() + 3200)));
}

TEST(CaptureTest, KeepsRunningWithoutGrowingWhenTheReceiverIsGone) {
  auto [tx, rx] = channel::unbounded<Block>();
  Capture capture(std::move(tx), 44100, 2, true);
  { auto gone = std::move(rx); }
  const std::vector<float> stereo(2 * 4410, 0.1f);
  for (int i = 0; i < 200; ++i) {
    capture.on_data(stereo);
    ASSERT_LT(capture.pending_samples(), kBlockSamples);
  }
}

}  // namespace
}  // namespace vellora::audio
