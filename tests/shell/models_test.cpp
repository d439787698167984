// The catalogue, the models folder, the machine description, model_info,
// the choice of the speech model and VELLORA_CORRECTOR.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/env.h"
#include "platform/headless/system_tools.h"
#include "platform/system_tools.h"
#include "shell/hosts.h"
#include "shell/models.h"
#include "shell/models_fixture.h"
#include "support/headless_tools.h"
#include "support/scoped_env.h"

namespace vellora::models {

// Failures show the records as JSON.
void PrintTo(const DeviceInfo& d, std::ostream* os) { *os << to_json(d).dump(); }
// Both PrintTo overloads sit in vellora::models outside the unnamed namespace, so gtest finds them
// by argument-dependent lookup and prints failing records as JSON.
void PrintTo(const ModelItem& m, std::ostream* os) { *os << to_json(m).dump(); }

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing_support::exited;
using testing_support::ModelsFixture;

TEST(Catalog, LookupIsExactAndUrlsFollowTheModelHost) {
  EXPECT_EQ(find("small"), &CATALOG[0]);
  EXPECT_EQ(find("gemma"), &CATALOG[3]);
  // Lookup is exact: empty, other case, trailing whitespace or newline, and the "off" id all give
  // nullptr.
  for (std::string_view other : {"", "Small", "small ", "off", "turbo\n"}) EXPECT_EQ(find(other), nullptr) << other;

  hosts::override_for_testing("http://maker.test", "http://models.test");
  // Download addresses are built on the second host given, followed by the repository path and
  // file name.
  EXPECT_EQ(find("turbo")->url(), "http://models.test/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo-q5_0.bin");
  EXPECT_EQ(find("gemma")->url(),
            "http://models.test/unsloth/gemma-4-E2B-it-GGUF/resolve/main/gemma-4-E2B-it-IQ4_XS.gguf");
}

TEST(Catalog, DisplayNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"off", "Off"}, {"small", "Small"}, {"turbo", "Medium"}, {"large", "Large"},
      {"gemma", "LLM"}, {"mystery", "mystery"}, {"", ""},
  };
  // Ids with no display name, including the empty one, are returned unchanged.
  for (const auto& [id, label] : cases) EXPECT_EQ(display_name(id), label);
}

TEST(Catalog, RecommendationFollowsMemory) {
  // The threshold is 16 GiB: 16 gives turbo, 15 and 0 give small, and no memory size gives large.
  EXPECT_EQ(recommended_stt(16), "turbo");
  EXPECT_EQ(recommended_stt(15), "small");
  EXPECT_EQ(recommended_stt(0), "small");
  EXPECT_EQ(recommended_stt(1024), "turbo");  // never "large"
}

// ---- the machine ----

class DeviceTest : public testing::Test {
 protected:
  testing_support::ScopedHeadlessBackend headless_;
};

TEST_F(DeviceTest, AsksSysctlForEachValueInOrder) {
  platform::headless::script_tool("sysctl", exited(0, "  17179869184\n"));
  (void)device();
  std::vector<std::vector<std::string>> args;
  for (const auto& call : platform::headless::tool_calls()) args.push_back(call.args);
  // Each value is asked for with its own sysctl -n call, in the order chip, memory, cores.
  EXPECT_THAT(args, ElementsAre(ElementsAre("-n", "machdep.cpu.brand_string"), ElementsAre("-n", "hw.memsize"),
                                ElementsAre("-n", "hw.ncpu")));
}

// The scripted tool gives one answer to all three names, which is enough to
// show how each value is read.
TEST_F(DeviceTest, ReadsAndFallsBackOnEachValue) {
  struct Case {
    std::string what;
    std::optional<process::Output> output;  // none: sysctl cannot be started
    DeviceInfo expected;
  };
  // One output serves as chip, memory and core count. 17179869184 bytes is exactly 16 GiB but too
  // large for a core count, so cores fall back to 8; one byte less floors to 15 GiB. "+12" gives
  // 12 cores and floors to 0 GiB.
  const Case cases[] = {
      {"16 GiB", exited(0, "17179869184\n"), {"17179869184", 16, 8}},  // too large for a core count
      {"just under 16 GiB", exited(0, "17179869183"), {"17179869183", 15, 8}},
      {"plus sign", exited(0, "+12\n"), {"+12", 0, 12}},
      {"not a number", exited(0, "Apple M3 Pro\n"), {"Apple M3 Pro", 16, 8}},
      {"negative", exited(0, "-4"), {"-4", 16, 8}},
      {"empty output", exited(0, " \n"), {"", 16, 8}},
      {"invalid UTF-8", exited(0, "Chip \xff\n"), {"Chip \xEF\xBF\xBD", 16, 8}},
      {"failing tool", exited(1, "8\n"), {"Apple Silicon", 16, 8}},
      {"no tool", std::nullopt, {"Apple Silicon", 16, 8}},
  };
  // Text that is not a number, or is negative, falls back to 16 and 8; blank output leaves an
  // empty chip; invalid UTF-8 becomes U+FFFD; a failing or absent tool gives the full fallback.
  for (const auto& c : cases) {
    // Cleared each round so the last case really has no sysctl script.
    platform::headless::clear_tool_scripts();
    if (c.output) platform::headless::script_tool("sysctl", *c.output);
    EXPECT_EQ(device(), c.expected) << c.what;
  }
}

// Without the headless backend the real machine is read, so the chip is not the fallback and cores
// equal hardware_concurrency.
TEST(DeviceOnLinux, DescribesThisMachine) {
  const DeviceInfo info = device();
  EXPECT_FALSE(info.chip.empty());
  EXPECT_NE(info.chip, "Apple Silicon");
  EXPECT_GT(info.ram_gb, 0u);
  EXPECT_EQ(info.cores, std::thread::hardware_concurrency());
}

// ---- the folder and the catalogue's state ----

class ModelsTest : public ModelsFixture {
 protected:
  ModelsTest() { platform::headless::script_tool("sysctl", exited(0, "34359738368")); }  // 32 GiB of memory
  // Writes the stored settings directly, sending no events and leaving the environment alone.
  static void select(std::string stt, std::string llm) {
    settings::update([&](Settings& s) {
      s.stt_model = stt;
      s.llm_model = llm;
    });
  }

  testing_support::ScopedHeadlessBackend headless_;
};

TEST_F(ModelsTest, PathsAreRelativeBeforeInit) {
  EXPECT_EQ(app_dir(), std::nullopt);
  EXPECT_EQ(models_dir(), fs::path("models"));
  EXPECT_EQ(file_path(*find("small")), fs::path("models/ggml-small-q5_1.bin"));
}

TEST_F(ModelsTest, NothingInstalled) {
  const ModelInfo info = model_info();
  // 34359738368 bytes is 32 GiB, so turbo is recommended.
  EXPECT_EQ(info.device, (DeviceInfo{"34359738368", 32, 8}));
  EXPECT_EQ(info.recommended_stt, "turbo");
  // Uninstalled models report their catalogue size; the selected flags mark turbo and gemma, the
  // ids selected in these settings.
  EXPECT_THAT(info.stt, ElementsAre(ModelItem{"small", Kind::Stt, 190085487, false, false},
                                    ModelItem{"turbo", Kind::Stt, 574041195, false, true},
                                    ModelItem{"large", Kind::Stt, 1081000000, false, false}));
  EXPECT_THAT(info.llm, ElementsAre(ModelItem{"gemma", Kind::Llm, 2983944288, false, true}));
  EXPECT_EQ(info.disk_used, 0u);
  EXPECT_FALSE(info.ready);
  EXPECT_FALSE(info.any_stt_installed);
}

TEST_F(ModelsTest, InstalledModelsShowTheirSizeOnDisk) {
  put_model("small", 10);
  put_model("gemma", 30);
  put("ggml-large-v3-q5_0.part", 5);  // counted, not installed
  put("notes.txt", 100);              // other extensions do not count
  put("upper.BIN", 7);                // the extension is compared exactly
  fs::create_directories(models_dir() / "folder.bin");
  put("folder.bin/inner.bin", 1000);  // subfolders are not entered

  const ModelInfo info = model_info();
  // 45 = 10 for small + 30 for gemma + 5 for the .part file; installed models report their size on
  // disk, not the catalogue size.
  EXPECT_EQ(info.disk_used, 45u);
  EXPECT_EQ(info.stt[0], (ModelItem{"small", Kind::Stt, 10, true, false}));
  EXPECT_EQ(info.stt[2], (ModelItem{"large", Kind::Stt, 1081000000, false, false}));
  EXPECT_EQ(info.llm[0], (ModelItem{"gemma", Kind::Llm, 30, true, true}));
  EXPECT_FALSE(info.ready) << "turbo is selected and missing";
  EXPECT_TRUE(info.any_stt_installed);
}

TEST_F(ModelsTest, ReadyFollowsTheSelectedSpeechModel) {
  put_model("small");
  put_model("gemma");
  // Ready follows whether the selected id names any installed catalogue model: gemma counts though
  // it is a language model, while empty and unknown ids do not.
  const std::pair<std::string, bool> cases[] = {
      {"small", true}, {"turbo", false}, {"", false}, {"gemma", true}, {"nothing", false},
  };
  for (const auto& [stt, ready] : cases) {
    select(stt, "off");
    EXPECT_EQ(model_info().ready, ready) << stt;
  }
}

TEST_F(ModelsTest, SymbolicLinksCountAsTheirTarget) {
  put("elsewhere.dat", 12);
  // Installation and size follow the link: a link to a 12-byte file counts 12, a dangling link
  // counts as absent with 0 bytes.
  fs::create_symlink(fs::absolute(models_dir() / "elsewhere.dat"), file_path(*find("large")));
  EXPECT_TRUE(installed(*find("large")));
  EXPECT_EQ(on_disk(*find("large")), 12u);
  fs::create_symlink("missing-target", file_path(*find("small")));
  EXPECT_FALSE(installed(*find("small")));
  EXPECT_EQ(on_disk(*find("small")), 0u);
}

TEST_F(ModelsTest, MissingModelsFolderGivesEmptyResults) {
  // A missing folder gives zeros and no model rather than an error.
  fs::remove_all(models_dir());
  const ModelInfo info = model_info();
  EXPECT_EQ(info.disk_used, 0u);
  EXPECT_FALSE(info.any_stt_installed);
  EXPECT_EQ(resolve_model(), std::nullopt);
}

// Order checked here: the selected model if installed, else the first installed in catalogue order
// (small before large), else the file under bench/models, else none.
TEST_F(ModelsTest, ResolveModelPrefersTheSelectionThenCatalogueOrderThenDevelopmentModels) {
  EXPECT_EQ(resolve_model(), std::nullopt);

  fs::create_directories("bench/models");
  std::ofstream("bench/models/ggml-large-v3-turbo-q5_0.bin") << "dev";
  EXPECT_EQ(resolve_model(), fs::path("bench/models/ggml-large-v3-turbo-q5_0.bin"));

  put_model("large");
  put_model("small");
  select("", "off");  // after deleting the selected model
  EXPECT_EQ(resolve_model(), file_path(*find("small")));
  select("large", "off");
  EXPECT_EQ(resolve_model(), file_path(*find("large")));
  select("turbo", "off");  // selected but missing
  EXPECT_EQ(resolve_model(), file_path(*find("small")));
}

TEST_F(ModelsTest, ApplyEnvPointsTheCorrectorAtAnInstalledSelection) {
  testing_support::ScopedEnv keep("VELLORA_CORRECTOR", std::nullopt);
  put_model("gemma");
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"gemma", "models/gemma-4-E2B-it-IQ4_XS.gguf"},
      {"off", std::nullopt},
      {"unknown", std::nullopt},
      {"large", std::nullopt},  // not installed
  };
  for (const auto& [llm, expected] : cases) {
    // Set to stale each round to show apply_env overwrites or unsets it, and never leaves it.
    env::set("VELLORA_CORRECTOR", "stale");
    Settings s;
    s.llm_model = llm;
    apply_env(s);
    EXPECT_EQ(env::get("VELLORA_CORRECTOR"), expected) << llm;
  }
}

// ---- JSON ----

TEST(ModelsJson, RecordsInDeclaredOrderAndSortedWhenEmbedded) {
  ModelInfo info;
  info.device = {"Intel", 32, 8};
  info.stt = {{"small", Kind::Stt, 10, true, false}};
  info.llm = {{"gemma", Kind::Llm, 20, false, true}};
  info.recommended_stt = "turbo";
  info.disk_used = 10;
  info.ready = false;
  info.any_stt_installed = true;
  EXPECT_EQ(to_json(info).dump(),
            R"({"device":{"chip":"Intel","ram_gb":32,"cores":8},)"
            R"("stt":[{"id":"small","kind":"stt","size_bytes":10,"installed":true,"selected":false}],)"
            R"("llm":[{"id":"gemma","kind":"llm","size_bytes":20,"installed":false,"selected":true}],)"
            R"("recommended_stt":"turbo","disk_used":10,"ready":false,"any_stt_installed":true})");

  nlohmann::json onboarding;
  // to_json keeps declared field order; to_sorted_json sorts keys at every level, and the plain
  // json object here also orders device before stt.
  onboarding["stt"] = to_sorted_json(info.stt);
  onboarding["device"] = to_sorted_json(info.device);
  EXPECT_EQ(onboarding.dump(), R"({"device":{"chip":"Intel","cores":8,"ram_gb":32},)"
                               R"("stt":[{"id":"small","installed":true,"kind":"stt","selected":false,"size_bytes":10}]})");
}

}  // namespace
}  // namespace vellora::models
