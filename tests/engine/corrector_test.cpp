// The corrector against a scripted stand-in for llama-server (each test on a
// port of its own), and the program search.
#include "engine/corrector.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/llama_server.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace vellora::corrector {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing_support::ScopedCwd;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// The system message for every language other than exactly "en": OnlyEnglishGetsTheEnglishPrompt
// expects it for "tr", "auto", "EN", "en-US" and the empty string. The tests compare it byte for
// byte, so a change to the corrector's prompt must be made here too.
const std::string kTurkishPrompt =
    "Sen bir konuşma transkripti düzelticisin. Kurallar: 1) Yanlış yazılmış kelimeleri bağlamdan bul ve düzelt. "
    "2) Bitişik kalmış kelimeleri ayır. 3) Noktalama ve büyük harfleri doğru kullan. 4) Anlamı ASLA değiştirme; "
    "kelime ekleme/çıkarma YAPMA. 5) Sadece düzeltilmiş metni yaz.";
// Sent only for "en", matched case-sensitively. SendsTheRequestBodyWithSortedKeysAndRawUtf8
// splices it into the expected JSON unescaped, which holds only while it contains no quote,
// backslash or control character.
const std::string kEnglishPrompt =
    "You are a speech transcript corrector. Rules: 1) Fix misspelled words using context. 2) Split merged words. "
    "3) Fix punctuation and capitalization. 4) NEVER change the meaning; do not add or remove words. 5) Output only "
    "the corrected text.";

// Short pauses so that the readiness wait does not dominate the tests.
constexpr Timing kFast{.ready_pause = 20ms, .ready_limit = 20s, .request_timeout = 20s};

// Builds the smallest chat reply the corrector reads. The content is a json value, so cases can
// also send null or a number; reply_with(42) gives {"choices":[{"message":{"content":42}}]},
// because operator[] on a null json turns it into an object or an array as needed.
std::string reply_with(const json& content) {
  json reply;
  reply["choices"][0]["message"]["content"] = content;
  return reply.dump();
}

// Reads a file the server wrote, one entry per line. A missing file gives an empty vector, because
// the stream fails and getline never succeeds.
std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Gives -1 when the file is missing or holds no number, which is why callers assert pid > 0 before
// probing the process.
pid_t read_pid(const fs::path& path) {
  std::ifstream in(path);
  pid_t pid = -1;
  in >> pid;
  return pid;
}

// One stand-in server: its script, the files it writes, its port.
class Standin {
 public:
  // The tests fill keys such as "chat", "health" or "pid_file" before spawn, which writes the
  // script out; a change made after spawn reaches nothing.
  json script = json::object();
  // Picked once per Standin, so each test and each loop case has a port of its own. The same value
  // goes to spawn and to the base_url and port-taken checks.
  const std::uint16_t port = testing_support::free_loopback_port();

  // Every file a case writes lives in this Standin's own temporary folder, so loop cases never see
  // one another's files.
  fs::path file(const std::string& name) const { return dir_.path() / name; }
  fs::path script_path() const { return file("script.json"); }

  // The script is written first, and its path goes in as the model argument, so the server reads
  // its behaviour from the -m value. The default kFast timing retries readiness every 20 ms.
  Result<LlamaServerCorrector> spawn(std::string_view language = "tr", Timing timing = kFast) {
    std::ofstream(script_path()) << script.dump();
    return LlamaServerCorrector::spawn(testing_support::llama_standin_path(), script_path(), language, port, timing);
  }

  // A server that answers every chat request with `answer`.
  LlamaServerCorrector ready_with(const json& answer, std::string_view language = "tr") {
    // A one-element chat list, so the first chat request gets this answer.
    script["chat"] = json::array({answer});
    auto corrector = spawn(language);
    // Throws instead of asserting, because gtest's fatal assertions only work in functions that
    // return void. The exception fails the test with the spawn error's long form.
    if (!corrector) throw std::runtime_error(corrector.error().long_form());
    return std::move(*corrector);
  }

 private:
  // Tests declare the Standin before the corrector, so the corrector, and with it the server, ends
  // before this folder and its files are removed.
  TempDir dir_;
};

// ---------------------------------------------------------------- find_llama_server

const char* const kCandidates[] = {
    "../Resources/llama/llama-server",
    "../../Resources/llama/llama-server",
    "../bench/tools/llama.cpp/build/bin/llama-server",
    "bench/tools/llama.cpp/build/bin/llama-server",
};

// Creates an empty file and its parent folders. The search counts any existing entry, so an empty
// file is enough to make a candidate place exist.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "";
}

// A working directory two levels down, so that every candidate path stays
// inside the temporary folder.
struct SearchPlace {
  TempDir root;
  // Two levels below root, so even a candidate with two leading "../" resolves inside root. For
  // example, "../../Resources/llama/llama-server" from root/a/b lands at
  // root/Resources/llama/llama-server.
  fs::path cwd = root.path() / "a" / "b";
  SearchPlace() { fs::create_directories(cwd); }
};

// For each starting index only the candidates from that index on exist, so every earlier place is
// missing and the one at `first` must win. With first = 2, both bench paths exist and "../bench/…"
// is returned, as the relative candidate path itself.
TEST(FindLlamaServer, TakesTheFirstExistingPlaceInOrder) {
  // Unset, so only the candidate list decides.
  ScopedEnv env("VELLORA_LLAMA_SERVER", std::nullopt);
  for (std::size_t first = 0; first < std::size(kCandidates); ++first) {
    SCOPED_TRACE(kCandidates[first]);
    SearchPlace place;
    for (std::size_t i = first; i < std::size(kCandidates); ++i) touch(place.cwd / kCandidates[i]);
    // Changes the process's working directory, so the relative candidates are looked up from
    // place.cwd. It is restored at the end of each iteration, before the next SearchPlace is
    // removed.
    ScopedCwd cwd(place.cwd);
    EXPECT_EQ(find_llama_server(), fs::path(kCandidates[first]));
  }
}

// Only the last candidate exists, so each case shows whether the variable's path or that fallback
// is returned.
TEST(FindLlamaServer, EnvironmentVariableComesFirstWhenItNamesSomething) {
  SearchPlace place;
  touch(place.cwd / kCandidates[3]);
  const fs::path program = place.root.path() / "my-llama-server";
  touch(program);
  ScopedCwd cwd(place.cwd);

  struct Case {
    std::optional<std::string> env;
    std::optional<fs::path> found;
  };
  // A folder counts as found. A missing path, an empty value and an unset variable all fall back
  // to the candidate search rather than failing.
  const Case cases[] = {
      {program.string(), program},
      {place.root.path().string(), place.root.path()},  // any kind of file counts
      {(place.root.path() / "missing").string(), fs::path(kCandidates[3])},
      {"", fs::path(kCandidates[3])},
      {std::nullopt, fs::path(kCandidates[3])},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    // Set anew for each case; std::nullopt unsets the variable.
    ScopedEnv env("VELLORA_LLAMA_SERVER", c.env);
    EXPECT_EQ(find_llama_server(), c.found);
  }
}

// No candidate is created and the variable names a missing file, so the search gives nullopt
// rather than the variable's path.
TEST(FindLlamaServer, NothingWhenTheVariableNamesAMissingFileAndNoPlaceHasIt) {
  SearchPlace place;
  ScopedCwd cwd(place.cwd);
  ScopedEnv env("VELLORA_LLAMA_SERVER", (place.root.path() / "missing").string());
  EXPECT_EQ(find_llama_server(), std::nullopt);
}

// ---------------------------------------------------------------- build_corrector

TEST(BuildCorrector, NoModelPassesThroughWithoutAWord) {
  // The variable names a working server program, so only the missing model decides the
  // passthrough.
  ScopedEnv env("VELLORA_LLAMA_SERVER", testing_support::llama_standin_path().string());
  // Everything written to standard error until GetCapturedStderr is captured, which is how the
  // test proves the no-model case prints nothing.
  testing::internal::CaptureStderr();
  auto corrector = AnyCorrector::from_path(std::nullopt, "tr");
  EXPECT_THAT(testing::internal::GetCapturedStderr(), IsEmpty());
  ASSERT_TRUE(corrector.has_value());
  EXPECT_TRUE(corrector->is_passthrough());
}

// No candidate exists under place.cwd and the variable is unset, so the program search fails.
// build_corrector then still succeeds as a passthrough, after exactly one warning line.
TEST(BuildCorrector, NoProgramPassesThroughAndSaysSo) {
  SearchPlace place;
  ScopedCwd cwd(place.cwd);
  ScopedEnv env("VELLORA_LLAMA_SERVER", std::nullopt);
  testing::internal::CaptureStderr();
  auto corrector = build_corrector(fs::path("/models/qwen.gguf"), "tr");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[corrector] llama-server bulunamadı — düzeltme KAPALI çalışılacak (VELLORA_LLAMA_SERVER ile yol "
            "verilebilir)\n");
  ASSERT_TRUE(corrector.has_value());
  EXPECT_TRUE(corrector->is_passthrough());
}

// Covers the empty string, surrounding and inner white space, and text starting with the prompt's
// own "Transkript:" prefix; a passthrough neither trims nor rejects any of them.
TEST(Passthrough, ReturnsItsInputUnchanged) {
  AnyCorrector corrector(AnyCorrector::Passthrough{});
  for (std::string text : {"", "merhaba dunya", "  iki  boşluk \n", "Transkript: x"}) {
    EXPECT_EQ(corrector.correct(text), text);
  }
}

// ---------------------------------------------------------------- spawn

TEST(Spawn, StartsTheServerWithItsArgumentsInOrder) {
  Standin standin;
  standin.script["args_file"] = standin.file("args").string();
  auto corrector = standin.spawn("en");
  ASSERT_TRUE(corrector.has_value()) << fmt::format("{:#}", corrector.error());
  EXPECT_THAT(read_lines(standin.file("args")),
              testing::ElementsAre("-m", standin.script_path().string(), "--host", "127.0.0.1", "--port",
                                   std::to_string(standin.port), "-c", "2048"));
  // The URL is built from the loopback address and the chosen port, and the language is kept as
  // given.
  EXPECT_EQ(corrector->base_url(), fmt::format("http://127.0.0.1:{}", standin.port));
  EXPECT_EQ(corrector->language(), "en");
}

// Two failures before any server runs: a path that does not exist, and a shell script left at mode
// 0644 without execute permission. Both give the same message naming the path, and both carry the
// system's reason as a cause.
TEST(Spawn, ProgramThatCannotStart) {
  TempDir dir;
  const fs::path not_executable = dir.path() / "llama-server";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  ::chmod(not_executable.c_str(), 0644);
  for (const fs::path& server : {dir.path() / "missing", not_executable}) {
    SCOPED_TRACE(server);
    auto corrector =
        LlamaServerCorrector::spawn(server, dir.path() / "model.gguf", "tr", testing_support::free_loopback_port());
    ASSERT_FALSE(corrector.has_value());
    EXPECT_EQ(corrector.error().message(), "llama-server başlatılamadı: " + server.string());
    EXPECT_THAT(corrector.error().causes(), Not(IsEmpty()));  // the system's reason
  }
}

TEST(Spawn, ServerThatEndsDuringTheWait) {
  struct Case {
    std::string name;
    json script;
    std::string message;
  };
  // Over 4096 bytes, so only the first 4096 reach the message.
  const std::string long_text(5000, 'x');
  // 4095 bytes and a two-byte letter: the cut at 4096 splits the letter.
  const std::string split_letter = std::string(4095, 'y') + "ş";
  // Each case traces one rule for the standard-error text. It is trimmed; it is left out, with its
  // dash, when only white space remains; it is cut at 4096 bytes; invalid UTF-8 becomes the
  // replacement character. For split_letter, the 4095 'y' plus a two-byte letter make 4097 bytes,
  // the cut keeps one stray byte, and that byte becomes one replacement character. A signal is
  // named instead of an exit status.
  const Case cases[] = {
      {"message trimmed", {{"stderr", "\n  model dosyası açılamadı  \n"}, {"exit_code", 1}},
       "llama-server erken kapandı: exit status: 1 — model dosyası açılamadı"},
      {"no message", {{"exit_code", 0}}, "llama-server erken kapandı: exit status: 0"},
      {"only white space", {{"stderr", " \n\t "}, {"exit_code", 3}}, "llama-server erken kapandı: exit status: 3"},
      {"cut at 4096 bytes", {{"stderr", long_text}, {"exit_code", 2}},
       "llama-server erken kapandı: exit status: 2 — " + long_text.substr(0, 4096)},
      {"cut inside a letter", {{"stderr", split_letter}, {"exit_code", 2}},
       "llama-server erken kapandı: exit status: 2 — " + std::string(4095, 'y') + "\xEF\xBF\xBD"},
      {"invalid UTF-8 replaced", {{"stderr_file", "invalid.txt"}, {"exit_code", 1}},
       "llama-server erken kapandı: exit status: 1 — hata \xEF\xBF\xBD son"},
      {"ended by a signal", {{"stderr", "kapanıyorum"}, {"raise", SIGTERM}},
       "llama-server erken kapandı: signal: 15 (SIGTERM) — kapanıyorum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Standin standin;
    standin.script = c.script;
    if (c.script.contains("stderr_file")) {
      // Bytes that are not UTF-8 cannot travel inside the JSON script.
      std::ofstream(standin.file("invalid.txt")) << "hata \xFF son";
      // Replaces the bare name with the file's full path in the Standin's folder, where the
      // invalid bytes were just written.
      standin.script["stderr_file"] = standin.file("invalid.txt").string();
    }
    auto corrector = standin.spawn();
    ASSERT_FALSE(corrector.has_value());
    EXPECT_EQ(corrector.error().message(), c.message);
  }
}

TEST(Spawn, WaitsWhileThePortIsClosed) {
  Standin standin;
  // The server opens its port only after 700 ms. spawn succeeding, no earlier than that, shows a
  // refused connection is retried rather than failing the start.
  standin.script["start_delay_ms"] = 700;
  const auto started = std::chrono::steady_clock::now();
  auto corrector = standin.spawn();
  ASSERT_TRUE(corrector.has_value()) << fmt::format("{:#}", corrector.error());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 700ms);
}

TEST(Spawn, KeepsAskingWhileHealthAnswers503) {
  Standin standin;
  // Health answers are given in order: three 503s, then 200.
  standin.script["health"] = {503, 503, 503, 200};
  // The server logs each request as method, path and status, one line each; the four lines prove
  // polling stops at the first 200.
  standin.script["log_file"] = standin.file("log").string();
  auto corrector = standin.spawn();
  ASSERT_TRUE(corrector.has_value()) << fmt::format("{:#}", corrector.error());
  // Ready at the first 200, and not asked again after it.
  EXPECT_THAT(read_lines(standin.file("log")),
              testing::ElementsAre("GET /health 503", "GET /health 503", "GET /health 503", "GET /health 200"));
}

// With ready_limit cut to 1 s, both a server stuck at 503 and one whose port never opens end the
// start after at least 1 s and under 5 s. The server must also be killed and reaped.
TEST(Spawn, GivesUpAndKillsTheServerWhenNotReadyInTime) {
  struct Case {
    std::string name;
    json script;
  };
  const Case cases[] = {
      {"health stays 503", {{"health", {503}}}},
      {"port never opens", {{"start_delay_ms", 60000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Standin standin;
    standin.script = c.script;
    // spawn returns no corrector on failure, so the server's own pid file is the only way to find
    // the process afterwards.
    standin.script["pid_file"] = standin.file("pid").string();
    Timing timing = kFast;
    timing.ready_limit = 1s;
    const auto started = std::chrono::steady_clock::now();
    auto corrector = standin.spawn("tr", timing);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(corrector.has_value());
    // The message names the limit in seconds, so a 1 s limit puts the number 1 in it.
    EXPECT_EQ(corrector.error().message(), "llama-server 1 sn içinde hazır olmadı");
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 5s);
    const pid_t pid = read_pid(standin.file("pid"));
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(testing_support::process_exists(pid)) << "the server was left running or unreaped";
  }
}

// ---------------------------------------------------------------- a port that is not ours

TEST(Spawn, APortAnotherProgramListensOnIsNeverUsed) {
  struct Case {
    std::string address;
    bool in_the_way;  // takes connections to 127.0.0.1
  };
  const Case cases[] = {
      {"127.0.0.1", true}, {"0.0.0.0", true}, {"::", true}, {"::ffff:127.0.0.1", true}, {"127.0.0.2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Standin standin;
    standin.script["pid_file"] = standin.file("pid").string();
    // Started before spawn, so the port is already held when the corrector looks at it.
    auto stranger = testing_support::ForeignListener::start(c.address, standin.port);
    ASSERT_TRUE(stranger) << stranger.error().long_form();
    auto corrector = standin.spawn();
    if (c.in_the_way) {
      ASSERT_FALSE(corrector.has_value());
      EXPECT_EQ(corrector.error().message(), port_taken_message(standin.port));
      // The message is checked against both the helper and the literal text, so a change to either
      // shows up here.
      EXPECT_EQ(corrector.error().message(), fmt::format("llama-server başlatılamadı: 127.0.0.1:{} portunu başka bir "
                                                         "program kullanıyor",
                                                         standin.port));
      // No pid file means the server process was never started.
      EXPECT_FALSE(fs::exists(standin.file("pid"))) << "the server was started all the same";
    } else {
      EXPECT_TRUE(corrector.has_value()) << fmt::format("{:#}", corrector.error());
    }
    // The expected zero means neither the port check nor any later health check ever reached the
    // foreign program.
    EXPECT_EQ((*stranger)->connections(), 0);
  }
}

TEST(Spawn, AProgramThatTakesOrSharesThePortDuringTheWaitFailsTheStart) {
  // The server answers 503 for a while; meanwhile another program listens
  // on the same port (sharing it, as llama-server itself allows), so that a
  // health check could reach either of them.
  Standin standin;
  standin.script["pid_file"] = standin.file("pid").string();
  standin.script["log_file"] = standin.file("log").string();
  // 500 answers of 503 and then a 200. The start is still polling long after the foreign listener
  // joins, so only the taken port can end it.
  standin.script["health"] = json::array();
  for (int i = 0; i < 500; ++i) standin.script["health"].push_back(503);
  standin.script["health"].push_back(200);
  std::unique_ptr<testing_support::ForeignListener> stranger;
  // Runs beside spawn, which blocks until the start ends.
  std::thread joins([&] {
    // Once the server has answered a health check, the start is waiting for it.
    testing_support::wait_until(
        [&] { return testing_support::read_file(standin.file("log")).find("GET /health 503") != std::string::npos; },
        30s, 5ms);
    auto started = testing_support::ForeignListener::start("127.0.0.1", standin.port, /*share_port=*/true);
    if (started) stranger = std::move(*started);
  });
  auto corrector = standin.spawn();
  // Joined before any check, so `stranger` is set unless the thread's own 30 s wait or the
  // listener's start failed.
  joins.join();
  ASSERT_NE(stranger, nullptr);
  ASSERT_FALSE(corrector.has_value());
  EXPECT_EQ(corrector.error().message(), port_taken_message(standin.port));
  // The failed start must kill and reap the server it had launched.
  EXPECT_FALSE(testing_support::process_exists(read_pid(standin.file("pid")))) << "our server was left running";
  // It may have taken a connection meant for the server's health check, but
  // never a text.
  for (const auto& received : stranger->received()) EXPECT_THAT(received, Not(HasSubstr("/v1/chat/completions")));
}

TEST(BuildCorrector, APortAnotherProgramHoldsPassesThroughAndSaysSoOnce) {
  // The system's own port: this test runs in a network namespace of its own.
  auto stranger = testing_support::ForeignListener::start("127.0.0.1", 8091);
  ASSERT_TRUE(stranger) << stranger.error().long_form();
  ScopedEnv env("VELLORA_LLAMA_SERVER", testing_support::llama_standin_path().string());
  std::vector<std::string> logged;
  // Collects the corrector's log lines. It is cleared before the first assertion that can return
  // early, so no later test calls into a lambda whose captured vector is gone.
  set_log([&](std::string_view line) { logged.emplace_back(line); });
  testing::internal::CaptureStderr();
  auto corrector = build_corrector(fs::path("/models/qwen.gguf"), "tr");
  const std::string said = testing::internal::GetCapturedStderr();
  set_log(nullptr);
  ASSERT_TRUE(corrector.has_value()) << fmt::format("{:#}", corrector.error());
  EXPECT_TRUE(corrector->is_passthrough());
  const std::string line =
      "[corrector] llama-server başlatılamadı: 127.0.0.1:8091 portunu başka bir program kullanıyor — düzeltme "
      "KAPALI çalışılacak";
  // The same line goes once to standard error and once to the log sink.
  EXPECT_EQ(said, line + "\n");
  EXPECT_THAT(logged, testing::ElementsAre(line));
  EXPECT_EQ(corrector->correct("merhaba dunya"), "merhaba dunya");
  // The passthrough sends nothing to the foreign listener on 8091.
  EXPECT_EQ((*stranger)->connections(), 0);
}

// ---------------------------------------------------------------- correct

TEST(Correct, SendsTheRequestBodyWithSortedKeysAndRawUtf8) {
  Standin standin;
  // The server writes each chat request body as one line.
  standin.script["requests_file"] = standin.file("requests").string();
  auto corrector = standin.ready_with({{"body", reply_with("Merhaba dünya.")}}, "en");
  ASSERT_TRUE(corrector.correct("merhaba dunya").has_value());
  const std::string expected =
      R"({"chat_template_kwargs":{"enable_thinking":false},"max_tokens":256,"messages":[{"content":")" +
      kEnglishPrompt + R"(","role":"system"},{"content":"Transkript: merhaba dunya\nDüzeltilmiş:","role":"user"}],)"
      R"("temperature":0})";
  EXPECT_THAT(read_lines(standin.file("requests")), testing::ElementsAre(expected));
}

TEST(Correct, OnlyEnglishGetsTheEnglishPrompt) {
  struct Case {
    std::string language;
    // A reference to one of the two prompt strings, which live for the whole program.
    const std::string& prompt;
  };
  const Case cases[] = {
      {"en", kEnglishPrompt}, {"tr", kTurkishPrompt}, {"auto", kTurkishPrompt},
      {"EN", kTurkishPrompt}, {"en-US", kTurkishPrompt}, {"", kTurkishPrompt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    Standin standin;
    standin.script["requests_file"] = standin.file("requests").string();
    auto corrector = standin.ready_with({{"body", reply_with("x")}}, c.language);
    ASSERT_TRUE(corrector.correct("çok güzel").has_value());
    const auto lines = read_lines(standin.file("requests"));
    ASSERT_EQ(lines.size(), 1u);
    // Parsed this time, so only the two message contents are compared, not the key order.
    const json body = json::parse(lines[0]);
    EXPECT_EQ(body["messages"][0]["content"], c.prompt);
    EXPECT_EQ(body["messages"][1]["content"], "Transkript: çok güzel\nDüzeltilmiş:");
  }
}

TEST(Correct, AcceptsOrRejectsTheAnswer) {
  struct Case {
    std::string name;
    std::string input;
    std::string body;
    std::string expected;
  };
  const std::string ten = "abcdefghij";  // 10 bytes: answers up to 110 bytes pass
  const std::string turkish = "çğü";     // 3 letters, 6 bytes: up to 98 bytes pass
  // Each "ş" is two bytes in UTF-8. 49 of them make 98 bytes, at the limit for the 6-byte input,
  // and 50 make 100, over it; counted in letters, both would pass.
  std::string letters_98, letters_100;
  for (int i = 0; i < 49; ++i) letters_98 += "ş";
  for (int i = 0; i < 50; ++i) letters_100 += "ş";
  // A rejected answer is not an error: correct still succeeds and gives back the input unchanged.
  // That covers too long an answer, a transcript marker anywhere, an empty or blank answer, and a
  // reply of the wrong shape. Accepted answers come back trimmed, no-break and ideographic spaces
  // included.
  const Case cases[] = {
      {"corrected", "merhaba dunya", reply_with("Merhaba dünya."), "Merhaba dünya."},
      {"equal to the input", "Merhaba dünya.", reply_with("Merhaba dünya."), "Merhaba dünya."},
      {"trimmed", "merhaba", reply_with(" \n Merhaba. \t\n"), "Merhaba."},
      {"trimmed of Unicode spaces", "merhaba", reply_with("\u00a0Merhaba.\u3000"), "Merhaba."},
      {"110 bytes for 10", ten, reply_with(std::string(110, 'a')), std::string(110, 'a')},
      {"111 bytes for 10", ten, reply_with(std::string(111, 'a')), ten},
      {"length counted in bytes, at the limit", turkish, reply_with(letters_98), letters_98},
      {"length counted in bytes, over it", turkish, reply_with(letters_100), turkish},
      {"length measured after trimming", ten, reply_with("  " + std::string(110, 'a') + "  "), std::string(110, 'a')},
      {"begins with Transcript:", "merhaba", reply_with("Transcript: Merhaba."), "merhaba"},
      {"Transkript: in the middle", "merhaba", reply_with("Merhaba. Transkript: merhaba"), "merhaba"},
      {"empty content", "merhaba", reply_with(""), "merhaba"},
      {"blank content", "merhaba", reply_with(" \n "), "merhaba"},
      {"content null", "merhaba", reply_with(nullptr), "merhaba"},
      {"content a number", "merhaba", reply_with(42), "merhaba"},
      {"choices empty", "merhaba", R"({"choices":[]})", "merhaba"},
      {"choices not an array", "merhaba", R"({"choices":{"message":{"content":"x"}}})", "merhaba"},
      {"no message", "merhaba", R"({"choices":[{"text":"x"}]})", "merhaba"},
      {"no choices", "merhaba", R"({"error":"busy"})", "merhaba"},
      {"JSON but not an object", "merhaba", R"(["Merhaba."])", "merhaba"},
      {"empty input, empty answer", "", reply_with(""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Standin standin;
    // Every case runs with the Turkish language, the default of ready_with.
    auto corrector = standin.ready_with({{"body", c.body}});
    auto result = corrector.correct(c.input);
    ASSERT_TRUE(result.has_value()) << fmt::format("{:#}", result.error());
    EXPECT_EQ(*result, c.expected);
  }
}

TEST(Correct, AnAnswerThatEchoesThePromptIsRejected) {
  Standin standin;
  // The server answers with the prompt it received; the corrector rejects that and returns its
  // input.
  auto corrector = standin.ready_with({{"echo", true}});
  EXPECT_EQ(corrector.correct("merhaba dunya"), "merhaba dunya");
}

TEST(Correct, Errors) {
  struct Case {
    std::string name;
    json answer;
    std::string message;
    std::string cause;  // a part of the long form (": " marks a cause being there)
  };
  // Unlike a rejected answer, these make correct fail: a non-success status, named with its phrase
  // when one is known (599 has none); a 302 that is not followed; a body that is not JSON; a
  // dropped or late connection; a body that breaks off or stalls; and 2 << 20 = 2,097,152 bytes,
  // twice the 1,048,576-byte cap.
  const Case cases[] = {
      {"503", {{"status", 503}}, "llama-server 503 Service Unavailable döndü", ""},
      {"500", {{"status", 500}, {"body", R"({"error":"x"})"}}, "llama-server 500 Internal Server Error döndü", ""},
      {"404", {{"status", 404}}, "llama-server 404 Not Found döndü", ""},
      {"a code without a phrase", {{"status", 599}}, "llama-server 599 döndü", ""},
      {"a redirect is not followed", {{"status", 302}}, "llama-server 302 Found döndü", ""},
      {"body not JSON", {{"body", "merhaba"}}, "yanıt okunamadı", "parse error"},
      {"body cut short", {{"body", R"({"choices":[{"message":)"}}, "yanıt okunamadı", "parse error"},
      {"connection dropped", {{"drop", true}}, "düzeltme isteği gönderilemedi", "gönderilemedi: "},
      {"no answer in time", {{"delay_ms", 3000}}, "düzeltme isteği gönderilemedi", "Timeout was reached"},
      // Once the head is in, a body that breaks off cannot be read.
      {"body breaks off", {{"body", reply_with("Merhaba dünya.")}, {"cut_after", 12}}, "yanıt okunamadı",
       "okunamadı: Transferred a partial file"},
      {"body breaks off at once", {{"body", reply_with("Merhaba dünya.")}, {"cut_after", 0}}, "yanıt okunamadı",
       "okunamadı: Transferred a partial file"},
      {"body stalls past the time-out", {{"body", reply_with("Merhaba dünya.")}, {"cut_after", 12}, {"stall_ms", 3000}},
       "yanıt okunamadı", "okunamadı: Timeout was reached"},
      // A reply that keeps coming is cut off rather than read into memory.
      {"body over a megabyte", {{"body", reply_with(std::string(2 << 20, 'a'))}}, "yanıt okunamadı",
       "okunamadı: yanıt 1048576 baytı aşıyor"},
      // The status is judged first: an error's body is never read.
      {"503 whose body breaks off", {{"status", 503}, {"body", R"({"error":"busy"})"}, {"cut_after", 4}},
       "llama-server 503 Service Unavailable döndü", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Standin standin;
    standin.script["chat"] = json::array({c.answer});
    Timing timing = kFast;
    // One second, so the 3000 ms delay and stall cases time out quickly.
    timing.request_timeout = 1s;
    auto corrector = standin.spawn("tr", timing);
    ASSERT_TRUE(corrector.has_value()) << fmt::format("{:#}", corrector.error());
    auto result = corrector->correct("merhaba");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_THAT(result.error().long_form(), HasSubstr(c.cause));
    // HasSubstr with an empty cause always matches, so for those cases this is the real check that
    // the error carries no cause at all.
    if (c.cause.empty()) {
      EXPECT_TRUE(result.error().causes().empty());
    }
  }
}

TEST(Correct, TheServerKeepsServingAfterAFailedRequest) {
  Standin standin;
  // Three answers in order: a 503, a body that is only "{", then a good reply. The third request
  // succeeding shows one failed request leaves both server and corrector usable.
  standin.script["chat"] = {{{"status", 503}}, {{"body", "{"}}, {{"body", reply_with("Merhaba.")}}};
  auto corrector = standin.spawn();
  ASSERT_TRUE(corrector.has_value()) << fmt::format("{:#}", corrector.error());
  EXPECT_FALSE(corrector->correct("merhaba").has_value());
  EXPECT_FALSE(corrector->correct("merhaba").has_value());
  EXPECT_EQ(corrector->correct("merhaba"), "Merhaba.");
}

TEST(Correct, AChattyServerNeverBlocksOnItsStandardError) {
  // Far more than a pipe holds: a server whose standard error nobody reads
  // would stall inside the first request.
  Standin standin;
  Timing timing = kFast;
  timing.request_timeout = 10s;
  // 256 * 1024 = 262,144 bytes of standard error per request, four requests in all. That only
  // works if the corrector drains the pipe while it waits.
  standin.script["chat"] = json::array({{{"stderr_bytes", 256 * 1024}, {"body", reply_with("Merhaba.")}}});
  auto corrector = standin.spawn("tr", timing);
  ASSERT_TRUE(corrector.has_value()) << fmt::format("{:#}", corrector.error());
  for (int i = 0; i < 4; ++i) ASSERT_EQ(corrector->correct("merhaba"), "Merhaba.");
}

TEST(Correct, TalksToItsServerDirectlyWhateverTheProxySettings) {
  const auto dead = testing_support::free_loopback_port();
  // Points the proxy at a free port where nothing listens, and both spellings of no_proxy are
  // unset. The correction still succeeds, so the request never goes through the proxy.
  ScopedEnv proxy("http_proxy", fmt::format("http://127.0.0.1:{}", dead));
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  Standin standin;
  auto corrector = standin.ready_with({{"body", reply_with("Merhaba.")}});
  EXPECT_EQ(corrector.correct("merhaba"), "Merhaba.");
}

TEST(Correct, NothingGoesToAProgramThatTookThePortAfterTheServerEnded) {
  Standin standin;
  standin.script["chat"] = json::array({{{"body", reply_with("Merhaba.")}}});
  auto corrector = standin.spawn();
  ASSERT_TRUE(corrector.has_value()) << fmt::format("{:#}", corrector.error());
  ASSERT_EQ(corrector->correct("merhaba"), "Merhaba.");

  // The server crashes (it stays unreaped: nobody has asked yet), and
  // another program takes its port.
  ::kill(corrector->pid(), SIGKILL);
  // waitid with WNOWAIT sees the exit without reaping, so the child stays unreaped for the
  // corrector to find out about on its own.
  ASSERT_TRUE(testing_support::wait_until([&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(corrector->pid()), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
           info.si_pid == corrector->pid();
  }));
  // Sharing the port: the server's closed connections still hold it.
  auto stranger = testing_support::ForeignListener::start("127.0.0.1", standin.port, /*share_port=*/true);
  ASSERT_TRUE(stranger) << stranger.error().long_form();

  auto result = corrector->correct("merhaba");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "düzeltme isteği gönderilemedi");
  // The long form names how the server ended, and the stranger's zero connections show the request
  // was refused before anything reached the port.
  EXPECT_THAT(result.error().long_form(), HasSubstr("llama-server kapanmış: signal: 9 (SIGKILL)"));
  EXPECT_EQ((*stranger)->connections(), 0);
}

// ---------------------------------------------------------------- the server's end

TEST(Drop, KillsAndReapsTheServer) {
  Standin standin;
  auto corrector = standin.spawn();
  ASSERT_TRUE(corrector.has_value()) << fmt::format("{:#}", corrector.error());
  const pid_t pid = corrector->pid();
  // The server runs while the corrector lives; the block below moves it into a local that ends at
  // once.
  ASSERT_TRUE(testing_support::process_exists(pid));
  { auto gone = std::move(*corrector); }
  EXPECT_FALSE(testing_support::process_exists(pid)) << "still running or a zombie";
}

TEST(Drop, MovingTheCorrectorAroundKeepsOneServer) {
  Standin standin;
  standin.script["chat"] = json::array({{{"body", reply_with("Merhaba.")}}});
  auto spawned = standin.spawn();
  ASSERT_TRUE(spawned.has_value()) << fmt::format("{:#}", spawned.error());
  const pid_t pid = spawned->pid();

  // Stands in for the service's slot: the corrector is moved into an AnyCorrector, and that into
  // the optional.
  std::optional<AnyCorrector> slot;
  {
    AnyCorrector any(std::move(*spawned));
    slot.emplace(std::move(any));
  }  // the moved-from ones end here without touching the server
  ASSERT_TRUE(testing_support::process_exists(pid));
  ASSERT_NE(slot->llama_server(), nullptr);
  // The server answers through its third owner, so the moves kept it and its connection details.
  EXPECT_EQ(slot->correct("merhaba"), "Merhaba.");

  AnyCorrector other(AnyCorrector::Passthrough{});
  other = std::move(*slot);  // the server changes hands once more
  slot.reset();
  // Resetting the moved-from slot leaves the server running, because `other` now owns it.
  EXPECT_TRUE(testing_support::process_exists(pid));
  other = AnyCorrector(AnyCorrector::Passthrough{});  // replacing it ends the server
  EXPECT_FALSE(testing_support::process_exists(pid));
}

TEST(Drop, DoesNotHangWhenADescendantHoldsStandardErrorOpen) {
  // The server's child is orphaned when the server is killed; as a
  // subreaper this test inherits it and can reap it at the end.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Standin standin;
  // The server starts a child of its own that keeps standard error open, and writes that child's
  // pid here.
  standin.script["grandchild_pid_file"] = standin.file("grandchild").string();
  auto corrector = standin.spawn();
  ASSERT_TRUE(corrector.has_value()) << fmt::format("{:#}", corrector.error());
  const pid_t pid = corrector->pid();
  const pid_t grandchild = read_pid(standin.file("grandchild"));
  ASSERT_GT(grandchild, 0);

  const auto started = std::chrono::steady_clock::now();
  { auto gone = std::move(*corrector); }
  // Under 2 s even though the grandchild still holds the pipe's write end, so ending the corrector
  // does not wait for end-of-file on standard error.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(testing_support::process_exists(pid));

  ::kill(grandchild, SIGKILL);
  int status = 0;
  // Only the subreaper setting made this process the grandchild's parent and able to reap it. The
  // setting is turned off afterwards for the tests that follow.
  EXPECT_EQ(::waitpid(grandchild, &status, 0), grandchild);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace vellora::corrector
