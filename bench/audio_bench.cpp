// The microphone's data callback on the audio thread: time per 10 ms buffer
// of 48 kHz stereo (mono mix, resampling to 16 kHz, cutting into blocks and
// sending them). Target: under 20 µs per buffer; the thread's budget is the
// buffer's own 10 ms.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "audio/microphone.h"
#include "bench_support.h"

using namespace vellora;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  const int batches = quick ? 50 : 1000;
  const int per_batch = 200;  // 2 s of audio per batch

  // 10 ms of 48 kHz stereo: 480 frames of a tone with a little noise.
  std::vector<float> buffer;
  for (int f = 0; f < 480; ++f) {
    const float t = static_cast<float>(f) / 48000.0f;
    buffer.push_back(0.3f * std::sin(2.0f * 3.14159265f * 440.0f * t));
    buffer.push_back(0.2f * std::sin(2.0f * 3.14159265f * 660.0f * t) + 0.01f * static_cast<float>(f % 7));
  }

  auto [tx, rx] = channel::unbounded<audio::Block>();
  audio::Capture capture(std::move(tx), 48000, 2, true);
  std::size_t blocks = 0;
  std::vector<double> batch_us;
  for (int b = 0; b < batches; ++b) {
    const auto start = bench::Clock::now();
    for (int i = 0; i < per_batch; ++i) capture.on_data(buffer);
    batch_us.push_back(bench::micros_since(start) / per_batch);
    // The session's side, outside the timing.
    while (rx.recv_timeout(0ms)) ++blocks;
  }
  std::sort(batch_us.begin(), batch_us.end());
  double sum = 0;
  for (double us : batch_us) sum += us;
  std::printf("audio callback: %.2f us per 10 ms buffer of 48 kHz stereo (median batch %.2f us, worst batch %.2f us; "
              "target < 20 us), %d buffers, %zu blocks\n",
              sum / static_cast<double>(batch_us.size()), batch_us[batch_us.size() / 2], batch_us.back(),
              batches * per_batch, blocks);
  return 0;
}
