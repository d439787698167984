// Loads a whisper model with the engine, decodes two seconds of a tone and
// prints which of ggml's CPU back-end libraries the engine chose and the
// text:
//
//   engine_decode_once MODEL   ->   cpu-backend=libggml-cpu-haswell.so
//                                   text=...
//
// Exits 1 when the model does not load or the decode fails.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "engine/whisper_engine.h"

namespace {

// The CPU back-end library mapped into this process.
std::string cpu_backend() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto at = line.find("libggml-cpu-");
    if (at != std::string::npos) return line.substr(at);
  }
  return "none";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MODEL\n", argv[0]);
    return 2;
  }
  auto engine = vellora::WhisperEngine::load(argv[1], "en");
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().long_form().c_str());
    return 1;
  }
  std::vector<float> tone(2 * 16000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  auto text = engine->transcribe(tone);
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().long_form().c_str());
    return 1;
  }
  std::printf("cpu-backend=%s\ntext=%s\n", cpu_backend().c_str(), text->c_str());
  return 0;
}
