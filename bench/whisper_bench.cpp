// WhisperEngine::transcribe against whisper.cpp's own whisper-cli, built from
// the same tree: same tiny.en-sized model, same 3 s and 10 s of speech, same
// decoding parameters and thread count, side by side in one run.
//
// Ours: one loaded engine, one warm-up decode, then N timed decodes.
// whisper-cli: the process run once with the file, and once with the file
// given 1 + N times; the difference over N is the cost of one more decode on
// its loaded model (process start, model load and the first decode cancel
// out). Target: ours within 5 % of whisper-cli's.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "core/process.h"
#include "core/text.h"
#include "engine/whisper_engine.h"

using namespace vellora;
namespace fs = std::filesystem;

namespace {

const fs::path kModel = fs::path(VELLORA_BINARY_DIR) / "models" / "ggml-tiny-en.bin";

const char* kSpeech =
    "Dictation turns speech into text while you talk. Press the key, say what you mean, and the words appear "
    "in the window that has the focus. It works offline, on this computer, with a model that was downloaded "
    "once. Speak clearly, make short pauses, and read the text again before you send it.";

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "[bench_whisper] {}\n", what);
  std::exit(1);
}

process::Output run_or_die(const std::string& program, const std::vector<std::string>& args) {
  auto out = process::run(program, args);
  if (!out) die(fmt::format("{} did not start: {:#}", program, out.error()));
  if (!out->status.success()) die(fmt::format("{} failed ({}): {}", program, out->status.describe(), out->err));
  return std::move(*out);
}

// 16-bit samples as whisper-cli reads them from the WAV file.
std::vector<float> read_s16(const fs::path& raw) {
  std::ifstream in(raw, std::ios::binary | std::ios::ate);
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(in.tellg()) / 2);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
  std::vector<float> samples(pcm.size());
  std::transform(pcm.begin(), pcm.end(), samples.begin(), [](std::int16_t s) { return s / 32768.0f; });
  return samples;
}

struct Clip {
  double seconds;
  fs::path wav;
  std::vector<float> samples;
};

// Speech padded or cut to `seconds`, as a 16 kHz mono 16-bit WAV file for
// whisper-cli and as the same samples for the engine.
Clip make_clip(const fs::path& dir, const fs::path& speech, double seconds) {
  Clip clip{seconds, dir / fmt::format("speech-{}s.wav", seconds), {}};
  const fs::path raw = dir / fmt::format("speech-{}s.s16", seconds);
  const std::string len = fmt::format("{}", seconds);
  run_or_die("sox", {speech.string(), "-r", "16000", "-c", "1", "-b", "16", clip.wav.string(), "pad", "0", len, "trim",
                     "0", len});
  run_or_die("sox", {clip.wav.string(), "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", raw.string()});
  clip.samples = read_s16(raw);
  return clip;
}

// The text whisper-cli printed: its lines are "[from --> to]   text".
std::string cli_text(const std::string& out) {
  std::string text;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + pos, end - pos);
    if (const auto close = line.find("]  "); !line.empty() && line[0] == '[' && close != std::string_view::npos) {
      text += line.substr(close + 3);
    }
    pos = end + 1;
  }
  return std::string(text::trim(text));
}

double run_cli_ms(const Clip& clip, int threads, int files, std::string* text) {
  std::vector<std::string> args = {"-m", kModel.string(), "-t", std::to_string(threads), "-l", "en",
                                   // The engine's decoding parameters.
                                   "-bs", "1", "-bo", "5", "-nf", "-nth", "0.45", "-nfa", "-np"};
  for (int i = 0; i < files; ++i) {
    args.push_back("-f");
    args.push_back(clip.wav.string());
  }
  const auto start = bench::Clock::now();
  auto out = run_or_die(WHISPER_CLI, args);
  const double ms = bench::micros_since(start) / 1000.0;
  if (text) *text = cli_text(out.out);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  // Rounds alternate the two sides, so that both see the same machine load;
  // the median round counts.
  const int rounds = quick ? 1 : 5;
  const int decodes = quick ? 1 : 5;  // per side and round
  const std::vector<double> lengths = quick ? std::vector<double>{3.0} : std::vector<double>{3.0, 10.0};

  // Static, so that die()'s exit removes it as well.
  static const bench::ScratchDir scratch("whisper");
  const fs::path& dir = scratch.path();
  const fs::path speech = dir / "speech.wav";
  run_or_die("espeak-ng", {"-v", "en", "-w", speech.string(), kSpeech});

  auto loaded = WhisperEngine::load(kModel, "en");
  if (!loaded) die(fmt::format("{:#}", loaded.error()));
  WhisperEngine engine = std::move(*loaded);
  const int threads = engine.n_threads();

  fmt::print("whisper decode: WhisperEngine::transcribe vs whisper-cli, {} ({} threads, {} rounds of {} decodes{})\n",
             kModel.filename().string(), threads, rounds, decodes, quick ? ", quick" : "");
  fmt::print("{:>6}  {:>12}  {:>16}  {:>7}  {}\n", "audio", "ours ms", "whisper-cli ms", "ratio", "same text");

  for (double seconds : lengths) {
    const Clip clip = make_clip(dir, speech, seconds);

    auto said = engine.transcribe(clip.samples);  // also the warm-up
    if (!said) die(fmt::format("{:#}", said.error()));
    std::string cli_said;

    std::vector<double> ours, cli;
    for (int r = 0; r < rounds; ++r) {
      const auto start = bench::Clock::now();
      for (int i = 0; i < decodes; ++i) {
        if (auto text = engine.transcribe(clip.samples); !text) die(fmt::format("{:#}", text.error()));
      }
      ours.push_back(bench::micros_since(start) / 1000.0 / decodes);

      const double one = run_cli_ms(clip, threads, 1, r == 0 ? &cli_said : nullptr);
      const double many = run_cli_ms(clip, threads, 1 + decodes, nullptr);
      cli.push_back((many - one) / decodes);
    }
    const double ours_ms = bench::median(ours);
    const double cli_ms = bench::median(cli);

    fmt::print("{:>5}s  {:>12.1f}  {:>16.1f}  {:>7.3f}  {}\n", seconds, ours_ms, cli_ms, ours_ms / cli_ms,
               cli_said == *said ? "yes" : "NO");
    if (cli_said != *said) fmt::print("  ours:        {}\n  whisper-cli: {}\n", *said, cli_said);
  }
  fmt::print("target: ratio at most 1.05\n");
  return 0;
}
