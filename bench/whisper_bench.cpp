// WhisperEngine::transcribe against whisper.cpp's own whisper-cli, built from
// the same tree: same tiny.en-sized model, same 3 s and 10 s of speech, same
// decoding parameters and thread count, side by side in one run.
//
// Both sides run as whole processes that load the model and decode the clip
// N times: ours is this program started again with --decode, whisper-cli is
// given the file N times. The two runs of a pair follow each other (which
// one goes first alternates), so both see the same machine load; the ratio
// is taken per pair and its median over the pairs is the figure. Process
// start and model load are in both times alike. Target: ours within 5 % of
// whisper-cli's.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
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
  fs::path wav;  // for whisper-cli
  fs::path raw;  // the same samples, 16-bit little-endian, for ours
};

// Speech padded or cut to `seconds`, as a 16 kHz mono 16-bit WAV file for
// whisper-cli and as the same samples in a raw file for the engine.
Clip make_clip(const fs::path& dir, const fs::path& speech, double seconds) {
  Clip clip{seconds, dir / fmt::format("speech-{}s.wav", seconds), dir / fmt::format("speech-{}s.s16", seconds)};
  const std::string len = fmt::format("{}", seconds);
  run_or_die("sox", {speech.string(), "-r", "16000", "-c", "1", "-b", "16", clip.wav.string(), "pad", "0", len, "trim",
                     "0", len});
  run_or_die("sox", {clip.wav.string(), "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", clip.raw.string()});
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

// Wall time of one whole process run, in ms; its standard output in `out`.
double timed_run_ms(const std::string& program, const std::vector<std::string>& args, std::string* out) {
  const auto start = bench::Clock::now();
  auto done = run_or_die(program, args);
  const double ms = bench::micros_since(start) / 1000.0;
  if (out) *out = std::move(done.out);
  return ms;
}

double run_cli_ms(const Clip& clip, int threads, int decodes, std::string* text) {
  std::vector<std::string> args = {"-m", kModel.string(), "-t", std::to_string(threads), "-l", "en",
                                   // The engine's decoding parameters.
                                   "-bs", "1", "-bo", "5", "-nf", "-nth", "0.45", "-nfa", "-np"};
  for (int i = 0; i < decodes; ++i) {
    args.push_back("-f");
    args.push_back(clip.wav.string());
  }
  std::string out;
  const double ms = timed_run_ms(WHISPER_CLI, args, &out);
  if (text) *text = cli_text(out);
  return ms;
}

double run_ours_ms(const Clip& clip, int decodes, std::string* text) {
  static const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string out;
  const double ms = timed_run_ms(self, {"--decode", clip.raw.string(), std::to_string(decodes)}, &out);
  if (text) *text = std::string(text::trim(out));
  return ms;
}

// The child side: load the model, decode the clip `decodes` times, print
// the first text.
int decode_child(const fs::path& raw, int decodes) {
  auto loaded = WhisperEngine::load(kModel, "en");
  if (!loaded) die(fmt::format("{:#}", loaded.error()));
  const std::vector<float> samples = read_s16(raw);
  std::string first;
  for (int i = 0; i < decodes; ++i) {
    auto text = loaded->transcribe(samples);
    if (!text) die(fmt::format("{:#}", text.error()));
    if (i == 0) first = *text;
  }
  fmt::print("{}\n", first);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--decode") return decode_child(argv[2], std::atoi(argv[3]));
  const bool quick = bench::quick_mode(argc, argv);
  const int pairs = quick ? 1 : 7;
  const int decodes = quick ? 1 : 5;  // per process
  const std::vector<double> lengths = quick ? std::vector<double>{3.0} : std::vector<double>{3.0, 10.0};

  // Static, so that die()'s exit removes it as well.
  static const bench::ScratchDir scratch("whisper");
  const fs::path& dir = scratch.path();
  const fs::path speech = dir / "speech.wav";
  run_or_die("espeak-ng", {"-v", "en", "-w", speech.string(), kSpeech});
  const int threads = WhisperEngine::thread_count(WhisperEngine::available_parallelism());

  fmt::print("whisper decode: a process with WhisperEngine vs whisper-cli, {} ({} threads), {} pairs of processes, "
             "each loading the model and decoding the clip {} times{}\n",
             kModel.filename().string(), threads, pairs, decodes, quick ? ", quick" : "");
  fmt::print("{:>6}  {:>10}  {:>15}  {:>7}  {:>7}  {:>7}  {}\n", "audio", "ours ms", "whisper-cli ms", "ratio", "lowest",
             "highest", "same text");

  for (double seconds : lengths) {
    const Clip clip = make_clip(dir, speech, seconds);
    // One untimed run of each, with one decode: the texts to compare, and
    // the files in the page cache.
    std::string ours_said, cli_said;
    (void)run_ours_ms(clip, 1, &ours_said);
    (void)run_cli_ms(clip, threads, 1, &cli_said);
    std::vector<double> ours, cli, ratios;
    for (int r = 0; r < pairs; ++r) {
      double ours_ms = 0, cli_ms = 0;
      if (r % 2 == 0) {
        ours_ms = run_ours_ms(clip, decodes, nullptr);
        cli_ms = run_cli_ms(clip, threads, decodes, nullptr);
      } else {
        cli_ms = run_cli_ms(clip, threads, decodes, nullptr);
        ours_ms = run_ours_ms(clip, decodes, nullptr);
      }
      ours.push_back(ours_ms);
      cli.push_back(cli_ms);
      ratios.push_back(ours_ms / cli_ms);
    }
    fmt::print("{:>5}s  {:>10.0f}  {:>15.0f}  {:>7.3f}  {:>7.3f}  {:>7.3f}  {}\n", seconds, bench::median(ours),
               bench::median(cli), bench::median(ratios), *std::min_element(ratios.begin(), ratios.end()),
               *std::max_element(ratios.begin(), ratios.end()), cli_said == ours_said ? "yes" : "NO");
    if (cli_said != ours_said) fmt::print("  ours:        {}\n  whisper-cli: {}\n", ours_said, cli_said);
  }
  fmt::print("times: medians of whole runs; ratio: median over the pairs of ours / whisper-cli (target at most 1.05)\n");
  return 0;
}
