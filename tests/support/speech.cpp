/*
 * Synthesises speech in a scratch folder that is removed on return. espeak-ng writes a WAV, and
 * sox converts it to headerless 32-bit little-endian float samples at 16 kHz mono. The raw file is
 * then read back whole into a vector.
 */
#include "support/speech.h"

#include <fstream>

#include "support/run.h"
#include "support/temp_home.h"

namespace vellora::testing_support {

Result<std::vector<float>> speak(std::string_view text, std::string_view voice) {
  TempDir dir;
  const std::string wav = (dir.path() / "speech.wav").string();
  const std::string raw = (dir.path() / "speech.f32").string();
  if (auto s = run_ok("espeak-ng", {"-v", std::string(voice), "-w", wav, std::string(text)}); !s) return fail(s.error());
  if (auto s = run_ok("sox", {wav, "-t", "raw", "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-L", raw});
      !s) {
    return fail(s.error());
  }
  std::ifstream in(raw, std::ios::binary | std::ios::ate);
  if (!in) return fail("speech samples cannot be read");
  // The stream was opened at its end, so tellg gives the byte size; e.g. 64000 bytes make 16000
  // samples, one second of audio.
  std::vector<float> samples(static_cast<std::size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
  // An empty output file counts as a failure even though both tools succeeded.
  if (samples.empty()) return fail("espeak-ng made no speech");
  return samples;
}

}  // namespace vellora::testing_support
