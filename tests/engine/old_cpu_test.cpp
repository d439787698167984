// whisper.cpp and llama-server on CPUs older than this machine's, emulated
// by qemu's user mode: the baseline x86-64 (SSE2 only) and a Sandy Bridge
// (AVX without AVX2 or FMA). Each picks the CPU back-end built for its
// instruction set and works as on this machine, where builds for AVX2 and
// FMA died with an illegal instruction.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/process.h"
#include "engine/corrector.h"
#include "support/llama_server.h"
#include "support/temp_home.h"

namespace vellora {
namespace {

const std::filesystem::path kModel = std::filesystem::path(VELLORA_BINARY_DIR) / "models" / "ggml-test-en.bin";

// Decodes on this CPU, or under qemu emulating `cpu`.
Result<process::Output> decode(const std::optional<std::string>& cpu) {
  if (!cpu) return process::run(ENGINE_DECODE_ONCE, {kModel.string()});
  return process::run("qemu-x86_64", {"-cpu", *cpu, ENGINE_DECODE_ONCE, kModel.string()});
}

TEST(OldCpuTest, EachInstructionSetLevelDecodesWithItsOwnBackEnd) {
  struct Case {
    const char* cpu;
    const char* backend;
  };
  const Case cases[] = {{"qemu64", "libggml-cpu-x64.so"}, {"SandyBridge", "libggml-cpu-sandybridge.so"}};
  auto here = decode(std::nullopt);
  ASSERT_TRUE(here) << here.error().long_form();
  ASSERT_TRUE(here->status.success()) << here->status.describe() << ": " << here->err;
  const std::string text = here->out.substr(here->out.find("\ntext="));

  std::vector<std::future<Result<process::Output>>> runs;
  for (const auto& c : cases) runs.push_back(std::async(std::launch::async, decode, std::optional<std::string>(c.cpu)));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].cpu);
    auto out = runs[i].get();
    ASSERT_TRUE(out) << out.error().long_form();
    ASSERT_TRUE(out->status.success()) << out->status.describe() << ": " << out->err;
    EXPECT_EQ(out->out, std::string("cpu-backend=") + cases[i].backend + text);
  }
}

TEST(OldCpuTest, WithoutItsCpuBackEndsTheEngineRefusesToLoadInsteadOfCrashing) {
  // whisper.cpp's libraries copied without any libggml-cpu-*.so beside them.
  testing_support::TempDir dir;
  for (const auto& entry : std::filesystem::directory_iterator(WHISPER_LIBRARY_DIR)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("libwhisper.so") || name.starts_with("libggml.so") || name.starts_with("libggml-base.so")) {
      std::filesystem::copy(entry.path(), dir.path() / name, std::filesystem::copy_options::copy_symlinks);
    }
  }
  auto out = process::run("env", {"LD_LIBRARY_PATH=" + dir.path().string(), ENGINE_DECODE_ONCE, kModel.string()});
  ASSERT_TRUE(out) << out.error().long_form();
  EXPECT_EQ(out->status.describe(), "exit status: 1");
  EXPECT_EQ(out->err, "[whisper] " + dir.path().string() +
                          " klasöründe ggml CPU arka ucu (libggml-cpu-*.so) bulunamadı\n"
                          "whisper modeli yüklenemedi: Failed to create a new whisper context.\n");
}

TEST(OldCpuTest, LlamaServerStartsAndAnswersOnEachLevel) {
  testing_support::TempDir dir;
  for (const char* cpu : {"qemu64", "SandyBridge"}) {
    SCOPED_TRACE(cpu);
    // The corrector starts this script as its server; exec keeps the PID.
    const auto wrapper = dir.path() / (std::string("llama-server-on-") + cpu);
    std::ofstream(wrapper) << "#!/bin/sh\nexec qemu-x86_64 -cpu " << cpu << " "
                           << testing_support::llama_server_path().string() << " \"$@\"\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);

    auto server = corrector::LlamaServerCorrector::spawn(wrapper, testing_support::llama_test_model_path(), "en",
                                                         testing_support::free_loopback_port());
    ASSERT_TRUE(server) << server.error().long_form();
    auto corrected = server->correct("hello world");
    EXPECT_TRUE(corrected) << corrected.error().long_form();
    EXPECT_TRUE(testing_support::process_exists(server->pid())) << "the server died answering";
  }
}

}  // namespace
}  // namespace vellora
