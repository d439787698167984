// The dictation service and its session with scripted parts: a scripted
// whisper.cpp behind the real engine and pipeline, a scripted microphone, the
// stand-in llama-server behind the real corrector, and the headless typing,
// clipboard and accessibility back-ends. Events are recorded by the headless
// application.
#include "shell/dictation.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/panic.h"
#include "dictation_fakes.h"
#include "platform/accessibility.h"
#include "platform/backend.h"
#include "platform/headless/backend.h"
#include "platform/headless/keyboard.h"
#include "platform/headless/pasteboard.h"
#include "platform/headless/recording_app.h"
#include "platform/keyboard.h"
#include "platform/pasteboard.h"
#include "shell/diagnostics.h"
#include "shell/settings.h"
#include "support/captures_stderr.h"
#include "support/dictation_internals.h"
#include "support/llama_server.h"
#include "support/panic_recorder.h"
#include "support/process_scan.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace vellora {
namespace {

using Internals = dictation::ServiceInternals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Neither path has to exist: the scripted whisper accepts any path unless fail_missing_files is
// on, and what a corrector path yields is decided by the build_corrector hook below.
const fs::path kModel = "/models/ggml-test.bin";
const fs::path kCorrectorModel = "/models/corrector.gguf";
// The error the tests expect when a decode answers a code other than 0 (as after fail_decode(7)).
// Its long form is the payload of the error event, and its text appears in the session's error
// line.
const Error kEncoderFailed = Error("whisper çözümü başarısız").caused_by("Failed to run the encoder.");

// The lines the service and the session write, in order; other packages'
// lines are left out.
std::vector<std::string> dictation_lines(const std::string& captured) {
  // Lines are kept in the order they were written, so tests can compare whole sequences with
  // ElementsAreArray.
  std::vector<std::string> lines;
  std::istringstream in(captured);
  for (std::string line; std::getline(in, line);) {
    // Only a line that starts with one of the two prefixes counts. A line with the prefix further
    // in is left out, which is why the log test searches for the prefix itself.
    if (line.starts_with("[dictation]") || line.starts_with("[inject]")) lines.push_back(line);
  }
  return lines;
}

// Needs an exact match with one whole line, not a substring, among the service's lines only.
bool has_line(const std::string& captured, const std::string& line) {
  auto lines = dictation_lines(captured);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Indexing a null json creates the objects and the array as needed. For example, content "Bir."
// dumps as {"choices":[{"message":{"content":"Bir."}}]}, the shape of a chat reply.
std::string chat_reply(const std::string& content) {
  json reply;
  reply["choices"][0]["message"]["content"] = content;
  return reply.dump();
}

// CapturesStderr supplies capture_stderr and captured_stderr, which the tests use to read the
// service's lines between two points.
class DictationTest : public ::testing::Test, protected testing_support::CapturesStderr {
 public:
  // The headless back-end is installed once for the whole suite, before any fixture builds a
  // service.
  static void SetUpTestSuite() { platform::use_backend(platform::headless::backend()); }

  // The headless keyboard, clipboard and accessibility state is set through free functions and is
  // not part of the fixture. Each test therefore restores it first: nothing typed, trusted, an
  // empty clipboard. The typing and keep-resident flags are then set explicitly, so the
  // environment variables read at construction do not decide them.
  DictationTest() {
    platform::headless::reset_keyboard();
    platform::headless::set_accessibility_trusted(true);
    platform::headless::set_clipboard_contents(std::nullopt);
    // The service is built here, in the constructor body, and not as an initialiser. This way
    // parts() can capture whisper, mic and clock, which are already constructed.
    service_ = std::make_unique<DictationService>(parts());
    service_->set_inject_enabled(true);
    service_->set_keep_models(false);
  }

  // stop's result is ignored because a test may leave the session lock broken, in which case stop
  // fails. service_ is still destroyed first, before the scripted parts it refers to.
  ~DictationTest() override {
    // No session may outlive the test: its engine decodes with this test's
    // scripted whisper.
    service_->request_stop();
    (void)service_->stop(app);
  }

  DictationService& service() { return *service_; }

  // Each call gives a fresh set of parts that share this fixture's scripted whisper, microphone,
  // clock, counters and hook. The broken-lock test uses this to build extra services.
  dictation::Parts parts() {
    return dictation::Parts{
        .load_engine =
            [this](const fs::path& model, std::string_view language) {
              {
                // start may run on several threads at once, so the load requests are appended
                // under the lock. Tests read them only after those threads have ended.
                std::lock_guard lock(mutex_);
                load_requests.emplace_back(model.string(), std::string(language));
              }
              return WhisperEngine::load(model, language, whisper);
            },
        .build_corrector =
            [this](const std::optional<fs::path>& model, std::string_view language) -> Result<AnyCorrector> {
              // The count goes up before the hook runs, so a build that fails still counts. The
              // tests expect no call at all when start is given no corrector path.
              ++corrector_builds;
              // With no hook set, every build gives the pass-through corrector. Tests assign
              // nullptr to return to this.
              if (build_corrector) return build_corrector(model, language);
              return AnyCorrector(AnyCorrector::Passthrough{});
            },
        .open_microphone = mic.opener(),
        .now = clock.clock(),
    };
  }

  // The stand-in llama-server, answering the chat requests with `answers`
  // in turn (the last one repeated).
  Result<AnyCorrector> standin(const std::vector<std::string>& answers) {
    json script;
    script["chat"] = json::array();
    for (const auto& answer : answers) script["chat"].push_back({{"status", 200}, {"body", chat_reply(answer)}});
    // The pre-increment names the files script-1.json, script-2.json and so on, so a later call
    // never overwrites a file an earlier server was given.
    const fs::path path = scripts_.path() / fmt::format("script-{}.json", ++scripts_written_);
    std::ofstream(path) << script.dump();
    auto server = LlamaServerCorrector::spawn(llama_standin_path(), path, "en", free_loopback_port(),
                                              {.ready_pause = 20ms, .ready_limit = 20s, .request_timeout = 20s});
    // A spawn failure becomes the build's failure, so start returns it unchanged.
    if (!server) return fail(server.error());
    // Every spawned server's pid is kept. back() is the newest, and tests check with
    // process_exists or wait_until_gone whether it ended along with its corrector.
    standin_pids.push_back(server->pid());
    return AnyCorrector(std::move(*server));
  }
  // Every start builds a stand-in corrector answering `answers`.
  void correct_with(std::vector<std::string> answers) {
    // answers is captured by value, so the hook outlives the caller's vector. Each build spawns a
    // new server, while a start that reuses a resident corrector spawns none.
    build_corrector = [this, answers](const std::optional<fs::path>&, std::string_view) { return standin(answers); };
  }

  // By default the start asks for a corrector. With no hook set, that path still yields the
  // pass-through corrector.
  Status start(std::string_view language = "en", std::optional<fs::path> corrector = kCorrectorModel) {
    return service().start(app, kModel, language, corrector);
  }
  // Starts and waits until the session records.
  void start_recording() {
    // Fails the test if start returns an error, or if the recording status is not emitted within
    // wait_event's 10 s.
    ASSERT_TRUE(start().has_value());
    ASSERT_TRUE(wait_event(recording, status("recording")));
  }
  void stop() {
    auto stopped = service().stop(app);
    // On failure the message shows the error's long form, including its causes.
    ASSERT_TRUE(stopped.has_value()) << stopped.error().long_form();
  }


  // Both helpers read the service's slots through its internals. They are true when the slot holds
  // a value, that is, when a model is resident rather than taken by a session.
  bool engine_slot_filled() { return Internals::engine_slot(service()).lock()->has_value(); }
  bool corrector_slot_filled() { return Internals::corrector_slot(service()).lock()->has_value(); }

  // Declared first, so it is destroyed last, after everything below.
  TempHome home;
  ScriptedWhisper whisper;
  ScriptedMicrophone mic;
  SessionClock clock;
  platform::headless::RecordingApp recording;
  // Events the service emits through this handle are stored by recording, where events_of and
  // wait_event read them.
  platform::AppHandle app = recording.handle();

  // Guards load_requests only.
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> load_requests;  // (model, language)
  // Atomic because the hook runs on whichever thread calls start or warm_all.
  std::atomic<int> corrector_builds{0};
  std::function<Result<AnyCorrector>(const std::optional<fs::path>&, std::string_view)> build_corrector;
  // Appended to on each spawn and never cleared, so it holds every server started during the test.
  std::vector<pid_t> standin_pids;

 private:
  TempDir scripts_;
  int scripts_written_ = 0;
  // Declared last, so it is destroyed first, before the scripted whisper, microphone and clock its
  // parts capture.
  std::unique_ptr<DictationService> service_;
};

// --- creation ---------------------------------------------------------------

TEST(DictationServiceNewTest, BehaviourFlagsComeFromTheEnvironment) {
  struct Case {
    std::optional<std::string> inject;
    std::optional<std::string> keep;
    bool inject_enabled;
    bool keep_models;
  };
  // Inject turns off only for exactly "0", and keep-resident turns on only for exactly "1". Unset,
  // empty, "00", "false", padded and invalid UTF-8 values all give the defaults: inject on, keep
  // off.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, false},
      {"0", "1", false, true},
      {"1", "0", true, false},
      {"00", "01", true, false},
      {"", "", true, false},
      {"false", "true", true, false},
      {" 0", "1 ", true, false},
      {"\xff", "\xff", true, false},  // not valid Unicode
  };
  for (const auto& c : cases) {
    // Each ScopedEnv sets the variable for this iteration, or unsets it for nullopt, and restores
    // it at the end of the iteration.
    ScopedEnv inject("VELLORA_INJECT", c.inject);
    ScopedEnv keep("VELLORA_KEEP_MODELS", c.keep);
    // Built without parts, so it reads the two variables when it is constructed.
    DictationService service;
    // "{:?}" prints the values quoted and escaped, so an empty or padded value or a byte like 0xff
    // stays visible in the trace.
    SCOPED_TRACE(fmt::format("VELLORA_INJECT={:?} VELLORA_KEEP_MODELS={:?}", c.inject.value_or("<unset>"),
                             c.keep.value_or("<unset>")));
    EXPECT_EQ(service.inject_enabled(), c.inject_enabled);
    EXPECT_EQ(service.keep_models(), c.keep_models);
    EXPECT_FALSE(service.is_running());
    EXPECT_FALSE(service.models_resident());
    EXPECT_EQ(service.transcript(), TranscriptState{});
  }
}

TEST(AppStateTest, IsTheManagedStateHoldingOneService) {
  platform::headless::RecordingApp recording;
  // Asking the handle for a state that was never managed throws Panic.
  EXPECT_THROW(recording.handle().state<AppState>(), Panic);
  recording.handle().manage(std::make_shared<AppState>());
  // Once managed, the handle hands back the managed AppState, whose single service starts out not
  // running.
  EXPECT_FALSE(recording.handle().state<AppState>().service.is_running());
}

// --- transcript ---------------------------------------------------------------

TEST_F(DictationTest, SetTranscriptKeepsTheLinesThatAreNotBlank) {
  struct Case {
    std::string text;
    std::vector<std::string> finals;
  };
  // The text is split on '\n', and pieces made only of white space, Unicode spaces included, are
  // dropped. Trace of the first case: "a\n\n  \nb\r\n" splits into "a", "", "  ", "b\r", "",
  // leaving "a" and "b\r". A '\r' is kept because it sits inside a piece that is not blank.
  const Case cases[] = {
      {"a\n\n  \nb\r\n", {"a", "b\r"}},
      {"   ", {}},
      {"", {}},
      {"\n\n", {}},
      {"  one  \ntwo", {"  one  ", "two"}},      // pieces are not trimmed
      {"bir\n\u00a0\u2003\niki", {"bir", "iki"}},  // Unicode white space only
      {"tek satır", {"tek satır"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.text).dump());
    {
      // Seeds old finals and both parts of a partial, so each case shows that set_transcript
      // replaces the finals and empties the partial.
      auto t = Internals::transcript(service()).lock();
      *t = TranscriptState{{"old"}, "stable", "unstable"};
    }
    service().set_transcript(c.text);
    EXPECT_EQ(service().transcript(), (TranscriptState{c.finals, "", ""}));
  }
  // Neither set_transcript nor clear emits anything; the cleared event comes from stop.
  EXPECT_THAT(events_of(recording), IsEmpty());
}

TEST_F(DictationTest, ClearEmptiesTheWholeTranscript) {
  *Internals::transcript(service()).lock() = TranscriptState{{"a", "b"}, "c", "d"};
  service().clear();
  EXPECT_EQ(service().transcript(), TranscriptState{});
  EXPECT_THAT(events_of(recording), IsEmpty());
}

// --- a session from start to stop -----------------------------------------------

// One utterance through the whole session: its partial, its final and the
// corrector's text, with the copy and typing settings; then a stop.
TEST_F(DictationTest, SessionTurnsAnUtteranceIntoEventsTranscriptClipboardAndTyping) {
  struct Case {
    const char* what;
    bool copy;
    bool inject;
    std::string final_text;
    std::string corrected_text;
    std::vector<Ev> events;  // between "recording" and the stop
    std::vector<std::string> finals;
    std::vector<std::string> typed;
    std::optional<std::string> clipboard;
    std::vector<std::string> lines;  // between the microphone line and "oturum kapandı"
  };
  // The partial event carries the stable and unstable parts separately. In the log line, "partial:
  // " is followed by the empty stable part and then " | ", hence the two spaces.
  const Ev partial = ev("dictation://partial", {{"stable", ""}, {"unstable", "merhaba dunya"}});
  const std::string partial_line = "[dictation] partial:  | merhaba dunya";
  // With typing on, the corrected text is typed with a leading space. "(15 kr)" counts " Merhaba
  // dünya." as 1 + 7 + 1 + 6 = 15 characters, ü counted as one. With copying on, the clipboard
  // gets the final, not the corrected text. A hallucinated final gives no final or corrected event
  // and is neither typed nor copied.
  const Case cases[] = {
      {"typing on, copying on",
       true,
       true,
       "merhaba dunya",
       "Merhaba dünya.",
       {partial, ev("dictation://final", "merhaba dunya"), ev("dictation://corrected", "Merhaba dünya.")},
       {"Merhaba dünya."},
       {" Merhaba dünya."},
       "merhaba dunya",
       {partial_line, "[dictation] final: merhaba dunya", "[dictation] corrected: Merhaba dünya.",
        "[inject] yazıldı (15 kr)"}},
      {"typing off, copying on: the final goes to the clipboard, nothing is typed",
       true,
       false,
       "merhaba dunya",
       "Merhaba dünya.",
       {partial, ev("dictation://final", "merhaba dunya"), ev("dictation://corrected", "Merhaba dünya.")},
       {"Merhaba dünya."},
       {},
       "merhaba dunya",
       {partial_line, "[dictation] final: merhaba dunya", "[dictation] corrected: Merhaba dünya."}},
      {"copying off",
       false,
       true,
       "merhaba dunya",
       "Merhaba dünya.",
       {partial, ev("dictation://final", "merhaba dunya"), ev("dictation://corrected", "Merhaba dünya.")},
       {"Merhaba dünya."},
       {" Merhaba dünya."},
       std::nullopt,
       {partial_line, "[dictation] final: merhaba dunya", "[dictation] corrected: Merhaba dünya.",
        "[inject] yazıldı (15 kr)"}},
      {"a hallucinated final is dropped with its corrected text",
       true,
       true,
       "Thanks for watching!",
       "Thanks for watching!",
       {partial},
       {},
       {},
       std::nullopt,
       {partial_line, "[dictation] halüsinasyon atıldı: Thanks for watching!"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recording.clear();
    platform::headless::reset_keyboard();
    platform::headless::set_clipboard_contents(std::nullopt);
    service().clear();
    // The copy setting goes through the settings store, while typing is a flag on the service
    // itself.
    settings::update([&](Settings& s) { s.copy_to_clipboard = c.copy; });
    service().set_inject_enabled(c.inject);
    correct_with({c.corrected_text});
    whisper.say("merhaba dunya");  // the partial
    whisper.say(c.final_text);
    // Then a segment whose partial is blank: once its decode has begun, the
    // utterance before it has been handled completely.
    const int barrier = whisper.decodes() + 3;
    // The 16 loud blocks after the utterance reach the partial's tick. That decode is beyond the
    // script, so it answers the blank default.
    send_utterances(mic, whisper, 1, blocks(16, 0));

    capture_stderr();
    start_recording();
    ASSERT_TRUE(whisper.wait_decodes(barrier));
    // The final emptied the partial.
    EXPECT_EQ(service().transcript(), (TranscriptState{c.finals, "", ""}));
    // models_resident is false while the session holds the engine; the slot is empty until the
    // session hands it back.
    EXPECT_FALSE(service().models_resident()) << "the session owns the engine";
    stop();
    const std::string err = captured_stderr();

    std::vector<Ev> expected{status("recording")};
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    // A stop without a session emits one idle and the cleared event, as StopWithoutASession shows.
    // The extra idle before them comes from the session's own end.
    expected.insert(expected.end(), {status("idle"), status("idle"), ev("dictation://cleared", "")});
    EXPECT_THAT(events_of(recording), ElementsAreArray(expected));
    EXPECT_EQ(service().transcript(), (TranscriptState{c.finals, "", ""}));
    EXPECT_EQ(platform::headless::typed_texts(), c.typed);
    EXPECT_EQ(platform::headless::clipboard_contents(), c.clipboard);

    // The session writes this line when the microphone opens; 16000 Hz is the rate the line
    // reports for the scripted microphone.
    std::vector<std::string> lines{"[dictation] mikrofon: Scripted Mic @ 16000 Hz — dinliyorum"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    // With keep-resident off, stop releases both models and writes the release line after the
    // session's closing line.
    lines.insert(lines.end(), {"[dictation] oturum kapandı", "[dictation] modeller bellekten bırakıldı"});
    EXPECT_THAT(dictation_lines(err), ElementsAreArray(lines));

    // Stopped without keep-resident: both models are gone, the server too.
    EXPECT_FALSE(service().is_running());
    EXPECT_FALSE(engine_slot_filled());
    EXPECT_FALSE(corrector_slot_filled());
    EXPECT_THAT(whisper.alive(), IsEmpty());
    // The corrector is freed with its slot, and the test expects its server process to end as
    // well.
    EXPECT_TRUE(wait_until_gone(standin_pids.back(), 20s));
  }
}

TEST_F(DictationTest, SessionWritesItsOpeningAndClosingToTheLog) {
  start_recording();
  stop();
  std::vector<std::string> ours;
  for (const auto& line : diagnostics::recent_logs()) {
    // Log lines carry the prefix further in, so each line is cut from the prefix onwards before
    // comparing.
    if (line.find("[dictation]") != std::string::npos) ours.push_back(line.substr(line.find("[dictation]")));
  }
  ASSERT_GE(ours.size(), 2u);
  // Only the last two are compared, because the log keeps lines from earlier tests too. Its
  // opening line differs from the one written to stderr.
  EXPECT_THAT(std::vector(ours.end() - 2, ours.end()),
              ElementsAre("[dictation] mikrofon açıldı: Scripted Mic @ 16000 Hz", "[dictation] oturum kapandı"));
}

// A final whose corrected text the filter rejects is typed itself once it has
// waited 0.7 s, unless a newer final replaced it or typing was turned off.
TEST_F(DictationTest, PendingFinalIsTypedAfterItsCorrectedTextWasRejected) {
  struct Case {
    const char* what;
    std::vector<std::string> finals;
    bool typing_off_after_final;
    std::vector<std::string> typed;
  };
  const Case cases[] = {
      {"one final", {"merhaba dunya"}, false, {" merhaba dunya"}},
      {"two finals in a row: only the later one", {"birinci cümle", "ikinci cümle"}, false, {" ikinci cümle"}},
      {"typing turned off while it waits", {"merhaba dunya"}, true, {}},
  };
  // With time stopped, only advance moves the clock. 699 ms and then 1 ms land on either side of
  // the 0.7 s limit, and the first final in the two-final case cannot time out before the second
  // one replaces it.
  clock.stop_time();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recording.clear();
    platform::headless::reset_keyboard();
    service().clear();
    service().set_inject_enabled(true);
    // The corrector answers a hallucination, so every corrected text is rejected and the final
    // waits as pending.
    correct_with({"Thanks for watching!"});
    for (const auto& text : c.finals) {
      whisper.say("");  // no partial
      whisper.say(text);
    }
    // Each final takes two decodes, the blank partial's and its own, which matches what
    // send_utterances counts on.
    send_utterances(mic, whisper, static_cast<int>(c.finals.size()));
    start_recording();
    // Time only starts to count once the last final is out, because the clock stands still until
    // advance.
    ASSERT_TRUE(wait_event(recording, ev("dictation://final", c.finals.back())));
    if (c.typing_off_after_final) service().set_inject_enabled(false);
    clock.advance(699ms);
    // wait_pass returns once a whole loop pass has read the moved clock, so the check after it
    // sees that pass's effect.
    ASSERT_TRUE(clock.wait_pass());
    EXPECT_THAT(platform::headless::typed_texts(), IsEmpty()) << "typed before 0.7 s";
    clock.advance(1ms);
    ASSERT_TRUE(clock.wait_pass());
    EXPECT_EQ(platform::headless::typed_texts(), c.typed) << "at 0.7 s";
    clock.advance(5s);  // long enough for a second typing, which must not come
    ASSERT_TRUE(clock.wait_pass());
    stop();
    EXPECT_EQ(platform::headless::typed_texts(), c.typed);
    // The rejected corrected text is never emitted, so the window sees only the finals.
    EXPECT_EQ(count_of(recording, ev("dictation://corrected", "Thanks for watching!")), 0u);
    EXPECT_EQ(service().transcript().finals, c.finals);
  }
}

// Audio that arrives while a partial decodes: when it closes the utterance
// the partial is given up and the final decoded at once; speech going on
// lets the partial finish.
TEST_F(DictationTest, PartialDecodeIsGivenUpOnlyForTheClosingSilence) {
  struct Case {
    const char* what;
    std::vector<audio::Block> arriving;
    std::vector<Ev> events;  // after "recording"; the last one before the stop
  };
  const Ev partial = ev("dictation://partial", {{"stable", ""}, {"unstable", "merhaba"}});
  const Ev final = ev("dictation://final", "merhaba dunya");
  const Ev corrected = ev("dictation://corrected", "merhaba dunya");
  const Case cases[] = {
      {"the speaker stopped", blocks(0, 9), {final, corrected}},
      // The stop then flushes the utterance.
      {"the speaker goes on", blocks(3, 0), {partial, final, corrected}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recording.clear();
    whisper.say("merhaba");
    whisper.say("merhaba dunya");
    // The action runs inside the partial's decode, which is the next one. With ask_abort, the
    // decode then asks the session's abort callback. If the callback says yes, the decode answers
    // -6 and the scripted "merhaba" it took is lost, so the final gets "merhaba dunya".
    whisper.after_decode(
        whisper.decodes() + 1, [this, arriving = c.arriving] { mic.send(arriving); }, /*ask_abort=*/true);
    // Sent before the start, so the microphone delivers these 16 blocks at its opening.
    mic.send(blocks(5, 11));  // the 16th block ticks
    const int decodes_before = whisper.decodes();
    start_recording();
    ASSERT_TRUE(wait_event(recording, c.events.front()));
    // Leaves room for events that must not come, such as a partial emitted after the final.
    std::this_thread::sleep_for(200ms);  // nothing more comes
    stop();
    std::vector<Ev> expected{status("recording")};
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    expected.insert(expected.end(), {status("idle"), status("idle"), ev("dictation://cleared", "")});
    EXPECT_THAT(events_of(recording), ElementsAreArray(expected));
    // Closing silence: an aborted partial, then the final. Ongoing speech: the partial, then the
    // flush at stop. Both make two decodes.
    EXPECT_EQ(whisper.decodes() - decodes_before, 2) << "the partial's decode, then the final's or the flush's";
  }
}

// Stopping in the middle of an utterance: the flush's final and corrected
// text reach the transcript and the window, but are neither typed nor copied.
TEST_F(DictationTest, StopFlushesTheUtteranceInProgress) {
  struct Case {
    const char* what;
    std::string final_text;
    std::string corrected_text;
    std::vector<Ev> events;  // after the partial
    std::vector<std::string> finals;
    std::vector<std::string> lines;  // after the partial's line
  };
  const Case cases[] = {
      {"final and corrected text",
       "bir iki üç",
       "Bir, iki, üç.",
       {ev("dictation://final", "bir iki üç"), ev("dictation://corrected", "Bir, iki, üç.")},
       {"Bir, iki, üç."},
       {"[dictation] final (flush): bir iki üç"}},
      {"the corrected text is a hallucination",
       "bir iki üç",
       "Thanks for watching!",
       {ev("dictation://final", "bir iki üç")},
       {"bir iki üç"},
       {"[dictation] final (flush): bir iki üç"}},
      {"the final is a hallucination",
       "Altyazı M.K.",
       "Altyazı M.K.",
       {},
       {},
       {"[dictation] halüsinasyon atıldı (flush): Altyazı M.K."}},
  };
  // Copying is on so that an empty clipboard afterwards shows the flush does not copy.
  settings::update([](Settings& s) { s.copy_to_clipboard = true; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recording.clear();
    platform::headless::reset_keyboard();
    service().clear();
    correct_with({c.corrected_text});
    whisper.say("bir iki");  // the partial at the 16th block
    whisper.say(c.final_text);
    // Only speech and no closing silence, so the utterance is still open when stop flushes it.
    mic.send(blocks(16, 0));
    capture_stderr();
    start_recording();
    const Ev partial = ev("dictation://partial", {{"stable", ""}, {"unstable", "bir iki"}});
    ASSERT_TRUE(wait_event(recording, partial));
    stop();
    const std::string err = captured_stderr();

    std::vector<Ev> expected{status("recording"), partial};
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    expected.insert(expected.end(), {status("idle"), status("idle"), ev("dictation://cleared", "")});
    EXPECT_THAT(events_of(recording), ElementsAreArray(expected));
    // A rejected corrected text leaves the final itself in the transcript; a hallucinated final
    // leaves nothing.
    EXPECT_EQ(service().transcript(), (TranscriptState{c.finals, "", ""}));
    EXPECT_THAT(platform::headless::typed_texts(), IsEmpty());
    EXPECT_EQ(platform::headless::clipboard_contents(), std::nullopt);

    std::vector<std::string> lines{"[dictation] mikrofon: Scripted Mic @ 16000 Hz — dinliyorum",
                                   "[dictation] partial:  | bir iki"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    lines.insert(lines.end(), {"[dictation] oturum kapandı", "[dictation] modeller bellekten bırakıldı"});
    EXPECT_THAT(dictation_lines(err), ElementsAreArray(lines));
  }
}

TEST_F(DictationTest, CorrectedTextAfterTheWindowClearedTheTranscriptIsStillTypedAndSent) {
  correct_with({"Merhaba dünya."});
  // The window clears the transcript between the final and its corrected text.
  app.listen("dictation://final", [this](const platform::Event&) { service().clear(); });
  whisper.say("");
  whisper.say("merhaba dunya");
  send_utterances(mic, whisper);
  start_recording();
  ASSERT_TRUE(wait_event(recording, ev("dictation://corrected", "Merhaba dünya.")));
  // The corrected text does not come back into a transcript that was cleared after its final, yet
  // it is still emitted and typed.
  EXPECT_EQ(service().transcript(), TranscriptState{});
  EXPECT_THAT(platform::headless::typed_texts(), ElementsAre(" Merhaba dünya."));
}

TEST_F(DictationTest, TypingFailuresAreReportedAndTheSessionGoesOn) {
  struct Case {
    const char* what;
    bool trusted;
    bool inject;
    std::optional<std::string> typing_error;
    std::vector<std::string> lines;  // after the microphone line
  };
  // Expected word for word, including the run of spaces inside it.
  const std::string warning =
      "[inject] Erişilebilirlik izni YOK — Ayarlar > İzinler'den izin verin              (Sistem Ayarları > Gizlilik "
      "ve Güvenlik > Erişilebilirlik)";
  // Not trusted with typing on: the warning at the start, then the synthesiser fails when the
  // first text would be typed. A typing error is reported per text. With typing off, trust is
  // never checked. In none of the cases is anything typed, and the session goes on to its normal
  // closing line.
  const Case cases[] = {
      {"not trusted: warned at the start, the synthesiser cannot start",
       false,
       true,
       std::nullopt,
       {warning, "[dictation] final: merhaba dunya", "[dictation] corrected: Merhaba dünya.",
        "[inject] metin enjeksiyonu başlatılamadı (Erişilebilirlik izni gerekli): the process is not trusted to send "
        "keyboard input"}},
      {"typing fails",
       true,
       true,
       "the keyboard went away",
       {"[dictation] final: merhaba dunya", "[dictation] corrected: Merhaba dünya.",
        "[inject] metin yazılamadı (Erişilebilirlik izni?): the keyboard went away"}},
      {"not trusted, typing off: no warning", false, false, std::nullopt,
       {"[dictation] final: merhaba dunya", "[dictation] corrected: Merhaba dünya."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recording.clear();
    platform::headless::reset_keyboard();
    platform::headless::set_accessibility_trusted(c.trusted);
    platform::headless::set_typing_error(c.typing_error);
    service().set_inject_enabled(c.inject);
    correct_with({"Merhaba dünya."});
    whisper.say("");
    whisper.say("merhaba dunya");
    send_utterances(mic, whisper);
    capture_stderr();
    start_recording();
    ASSERT_TRUE(wait_event(recording, ev("dictation://corrected", "Merhaba dünya.")));
    stop();
    const std::string err = captured_stderr();
    std::vector<std::string> lines{"[dictation] mikrofon: Scripted Mic @ 16000 Hz — dinliyorum"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    lines.insert(lines.end(), {"[dictation] oturum kapandı", "[dictation] modeller bellekten bırakıldı"});
    EXPECT_THAT(dictation_lines(err), ElementsAreArray(lines));
    EXPECT_THAT(platform::headless::typed_texts(), IsEmpty());
  }
}

TEST_F(DictationTest, SessionThatLosesItsMicrophoneEndsByItselfAndHandsTheModelsBack) {
  whisper.say("");
  whisper.say("merhaba dunya");
  send_utterances(mic, whisper);
  start_recording();
  ASSERT_TRUE(wait_event(recording, ev("dictation://corrected", "merhaba dunya")));
  // Dropping the sender closes the session's channel, and the session ends without any stop.
  mic.close();
  ASSERT_TRUE(wait_event(recording, status("idle")));
  EXPECT_FALSE(service().is_running());
  // Keep-resident is off, yet the models are back in their slots: the release comes with stop, and
  // no stop ran.
  EXPECT_TRUE(service().models_resident());
  EXPECT_TRUE(corrector_slot_filled()) << "the session's pass-through corrector is handed back too";
  // The engine from load number 1 is still alive, back in the slot.
  EXPECT_THAT(whisper.alive(), ElementsAre(1));
}

// --- failed and cancelled sessions ------------------------------------------------

TEST_F(DictationTest, FailedSessionReportsTheErrorThenIdleTwiceAndFreesTheModels) {
  struct Case {
    const char* what;
    std::function<void(DictationTest&)> script;
    bool stop_to_flush;  // the failure comes from the flush, after a stop
    std::vector<Ev> before_error;
    std::string error;
    std::string line;
  };
  // Case one: the first decode, the partial's at the 16th block, fails. Case two: the partial
  // succeeds, then the stop request makes the flush decode, which fails. Case three: the session
  // never gets a microphone. In each case the error and two idles come without a stop, and the
  // cleared event only after the later stop.
  const Case cases[] = {
      {"a transcription fails in the loop",
       [](DictationTest& t) {
         t.whisper.fail_decode(7);
         t.mic.send(blocks(16, 0));
       },
       false,
       {status("recording")},
       kEncoderFailed.long_form(),
       "[dictation] oturum hatası: whisper çözümü başarısız: Failed to run the encoder."},
      {"the flush's transcription fails",
       [](DictationTest& t) {
         t.whisper.say("bir iki");
         t.whisper.fail_decode(7);
         t.mic.send(blocks(16, 0));
       },
       true,
       {status("recording"), ev("dictation://partial", {{"stable", ""}, {"unstable", "bir iki"}})},
       kEncoderFailed.long_form(),
       "[dictation] oturum hatası: whisper çözümü başarısız: Failed to run the encoder."},
      {"the microphone cannot be opened",
       [](DictationTest& t) { t.mic.fail_open(Error("giriş cihazı bulunamadı (mikrofon izinleri?)")); },
       false,
       {},
       "giriş cihazı bulunamadı (mikrofon izinleri?)",
       "[dictation] oturum hatası: giriş cihazı bulunamadı (mikrofon izinleri?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DictationTest& t = *this;
    recording.clear();
    // Keep-resident is on, which a successful session would honour, to show that a failed one
    // frees the models anyway.
    service().set_keep_models(true);  // a failed session frees the models all the same
    correct_with({"Bir, iki."});
    c.script(t);
    capture_stderr();
    ASSERT_TRUE(start().has_value());
    if (c.stop_to_flush) {
      ASSERT_TRUE(wait_event(recording, c.before_error.back()));
      service().request_stop();  // as the stop command does before its worker runs stop
    }
    // The second idle is the last thing a failed session emits, so the checks that follow see its
    // whole sequence.
    ASSERT_TRUE(wait_event(recording, status("idle"), 2));
    EXPECT_FALSE(service().is_running()) << "cleared without a stop";
    std::vector<Ev> expected = c.before_error;
    expected.insert(expected.end(), {ev("dictation://error", c.error), status("idle"), status("idle")});
    EXPECT_THAT(events_of(recording), ElementsAreArray(expected));
    EXPECT_FALSE(engine_slot_filled());
    EXPECT_FALSE(corrector_slot_filled());
    EXPECT_THAT(whisper.alive(), IsEmpty());
    EXPECT_TRUE(wait_until_gone(standin_pids.back(), 20s)) << "the corrector's server is stopped";
    stop();
    const std::string err = captured_stderr();
    EXPECT_TRUE(has_line(err, c.line)) << err;
    // A failed session writes its error line instead of the normal closing line.
    EXPECT_FALSE(has_line(err, "[dictation] oturum kapandı"));

    // The next start loads both models again, keep-resident or not.
    const int loads = whisper.loads();
    const int builds = corrector_builds;
    // Makes the second session fail at once, so it ends without audio once it has loaded its
    // models.
    mic.fail_open(Error("still no microphone"));
    ASSERT_TRUE(start().has_value());
    ASSERT_TRUE(wait_event(recording, ev("dictation://error", "still no microphone")));
    EXPECT_EQ(whisper.loads(), loads + 1);
    EXPECT_EQ(corrector_builds, builds + 1);
    stop();
    // Clears the opening failure so the next case's microphone opens again.
    mic.reset();
  }
}

TEST_F(DictationTest, StartCancelledBeforeTheSessionBeganOnlyFreesTheModels) {
  // While start builds the corrector, a helper takes the engine slot's lock,
  // so that the session thread waits for it; once `running` is set the
  // helper clears it (a stop) and lets the session thread go on.
  std::thread helper;
  // The promise holds the corrector build until the helper owns the engine slot's lock. The
  // session thread that start launches next then has to wait for that lock.
  build_corrector = [&](const std::optional<fs::path>&, std::string_view) {
    std::promise<void> holding;
    // Assigned to the outer thread, which is joined after start returns. holding is used only
    // before the build returns.
    helper = std::thread([&] {
      auto slot = Internals::engine_slot(service()).lock();
      holding.set_value();
      while (!service().is_running()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);
      // Clears running while the session thread still waits for the slot. Once the helper lets go,
      // the thread finds that a stop was asked for and cancels.
      service().request_stop();
    });
    holding.get_future().wait();
    return standin({"x"});
  };
  capture_stderr();
  ASSERT_TRUE(start().has_value());
  helper.join();
  ASSERT_TRUE(wait_event(recording, status("idle")));
  stop();
  const std::string err = captured_stderr();
  // The cancelled thread emits one idle; stop adds its own idle and the cleared event.
  EXPECT_THAT(events_of(recording), ElementsAre(status("idle"), status("idle"), ev("dictation://cleared", "")));
  EXPECT_THAT(dictation_lines(err), ElementsAre("[dictation] başlatma iptal edildi (durdurma istendi)",
                                                "[dictation] modeller bellekten bırakıldı"));
  EXPECT_EQ(mic.opens(), 0);
  EXPECT_THAT(whisper.alive(), IsEmpty());
  EXPECT_TRUE(wait_until_gone(standin_pids.back(), 20s));

  // Freed even with keep-resident on: the next start loads both again.
  service().set_keep_models(true);
  build_corrector = nullptr;
  start_recording();
  // Two loads and two builds: the cancelled start freed its models even though keep-resident was
  // on afterwards.
  EXPECT_EQ(whisper.loads(), 2);
  EXPECT_EQ(corrector_builds, 2);
}

// A stop while the start still loads waits for the load, and the session
// ends before it records.
TEST_F(DictationTest, StopWhileTheStartLoadsEndsTheSessionBeforeItRecords) {
  // Every load waits until release_loads, so the start stays inside its load while the stop is
  // called.
  whisper.hold_loads();
  std::thread starting([this] { EXPECT_TRUE(start().has_value()); });
  ASSERT_TRUE(whisper.wait_loading());
  capture_stderr();
  auto stopping = std::async(std::launch::async, [this] { return service().stop(app); });
  // The stop is still running after 300 ms, which shows it waits for the load.
  EXPECT_EQ(stopping.wait_for(300ms), std::future_status::timeout) << "the stop did not wait for the load";
  whisper.release_loads();
  starting.join();
  auto stopped = stopping.get();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().long_form();
  // Released because the session that the start finally launches sees the stop and cancels before
  // it opens the microphone.
  EXPECT_THAT(dictation_lines(captured_stderr()), ElementsAre("[dictation] başlatma iptal edildi (durdurma istendi)",
                                                              "[dictation] modeller bellekten bırakıldı"));
  EXPECT_THAT(events_of(recording), ElementsAre(status("idle"), status("idle"), ev("dictation://cleared", "")));
  EXPECT_FALSE(service().is_running());
  EXPECT_EQ(mic.opens(), 0);
  EXPECT_THAT(whisper.alive(), IsEmpty());
}

// The engine slot is emptied, or its lock broken, between the start's load
// and the session thread: the thread ends with its line and says "idle", so
// that a caller that showed "loading" learns that nothing loads any more.
TEST_F(DictationTest, SessionThreadWithoutAnEngineEndsAndSaysIdle) {
  struct Case {
    const char* what;
    std::function<void(DictationService&)> spoil;
  };
  // Both cases act after the start loaded its engine and before the session thread takes it: one
  // empties the slot, the other breaks its lock.
  const Case cases[] = {
      {"emptied", [](DictationService& s) { Internals::engine_slot(s).lock()->reset(); }},
      {"broken", [](DictationService& s) { Internals::engine_slot(s).mark_broken(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recording.clear();
    // Empties the slot left by the previous case, so each start loads an engine of its own.
    service().drop_models();
    build_corrector = [&](const std::optional<fs::path>&, std::string_view) -> Result<AnyCorrector> {
      c.spoil(service());
      return AnyCorrector(AnyCorrector::Passthrough{});
    };
    capture_stderr();
    ASSERT_TRUE(start().has_value());
    ASSERT_TRUE(wait_event(recording, status("idle")));
    // The thread is named "session_thread". Its end means no later event can change the single
    // idle checked below.
    ASSERT_TRUE(wait_threads_gone({"session_thread"}, 30s)) << "nothing more can come from it";
    const std::string err = captured_stderr();
    // Only one idle, because no stop ran in this test.
    EXPECT_THAT(events_of(recording), ElementsAre(status("idle")));
    EXPECT_TRUE(has_line(err, "[dictation] motor yok")) << err;
    EXPECT_FALSE(service().is_running());
    EXPECT_EQ(mic.opens(), 0);
  }
}

// Models a start has loaded are its session's: releasing the resident
// models (keep-resident turned off, a model deleted) before the session
// took them leaves them alone.
TEST_F(DictationTest, DropModelsLeavesTheModelsAStartHandsToItsSession) {
  build_corrector = [&](const std::optional<fs::path>&, std::string_view) -> Result<AnyCorrector> {
    // Runs inside start after its engine load, so the drop finds the slot already promised to the
    // session.
    service().drop_models();
    return AnyCorrector(AnyCorrector::Passthrough{});
  };
  start_recording();
  EXPECT_EQ(whisper.loads(), 1);
  // Load number 1 is still alive and no second load happened, so the session is recording with the
  // engine the drop left alone.
  EXPECT_THAT(whisper.alive(), ElementsAre(1));
}

// A fatal failure of the session thread still leaves the service idle.
TEST_F(DictationTest, SessionThreadThatFailsFatallyLeavesTheServiceIdle) {
  PanicRecorder recorder;
  // The panic comes inside the microphone opener, on the session thread, before any stream exists.
  mic.on_open([] { panic("microphone driver exploded"); });
  ASSERT_TRUE(start().has_value());
  ASSERT_TRUE(wait_event(recording, status("idle")));
  // The recorder keeps each panic with its message and the name of the thread it came from.
  ASSERT_TRUE(recorder.wait_for(1));
  EXPECT_FALSE(service().is_running());
  const auto panics = recorder.panics();
  EXPECT_EQ(panics[0].message, "microphone driver exploded");
  EXPECT_EQ(panics[0].thread, "session_thread");
  // The panicked thread had already emitted one idle; stop then adds the cleared event exactly
  // once.
  stop();  // the thread is over; stop still does its part
  EXPECT_EQ(count_of(recording, ev("dictation://cleared", "")), 1u);
}

// --- start ------------------------------------------------------------------------

TEST_F(DictationTest, StartWhileRecordingChangesNothing) {
  start_recording();
  // A start that finds a session running returns success and does nothing, whatever files or
  // language it asks for.
  EXPECT_TRUE(service().start(app, "/other/model.bin", "tr", "/other/corrector.gguf").has_value());
  EXPECT_EQ(whisper.loads(), 1);
  EXPECT_EQ(corrector_builds, 1);
  // Waits long enough for a second session's events to show up, in case the start had run one
  // anyway.
  std::this_thread::sleep_for(150ms);  // room for a second session's events, which must not come
  EXPECT_EQ(count_of(recording, status("recording")), 1u);
  EXPECT_EQ(mic.opens(), 1);
  EXPECT_TRUE(service().is_running());
}

TEST_F(DictationTest, SecondStartWhileTheFirstIsLoadingIsRefused) {
  whisper.hold_loads();
  std::thread first([this] { EXPECT_TRUE(start().has_value()); });
  ASSERT_TRUE(whisper.wait_loading());
  EXPECT_FALSE(service().is_running()) << "running is set only once the models are loaded";
  // The second start comes while the first is still inside its load, with running not yet set.
  auto second = std::async(std::launch::async, [this] { return start("tr"); });
  EXPECT_EQ(second.wait_for(30s), std::future_status::ready) << "the second start waited for the first";
  whisper.release_loads();
  first.join();
  // Refusal is a success with no effect: no second load request, no second microphone, and no
  // events besides the first session's recording status.
  EXPECT_TRUE(second.get().has_value());
  ASSERT_TRUE(wait_event(recording, status("recording")));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(service().is_running()) << "the refused start did not end the first session";
  EXPECT_THAT(load_requests, ElementsAre(std::pair<std::string, std::string>{kModel.string(), "en"}));
  EXPECT_EQ(mic.opens(), 1);
  EXPECT_THAT(events_of(recording), ElementsAre(status("recording")));
}

TEST_F(DictationTest, StartFailuresAreReturnedUnchanged) {
  struct Case {
    const char* what;
    bool engine_fails;
    Error error;
    bool engine_loaded;
  };
  // A failed engine load returns the real engine's error, and the corrector hook is not reached. A
  // failed corrector build returns the hook's error while the engine loaded in the same call stays
  // resident. Either way the error is returned unchanged.
  const Case cases[] = {
      {"the model cannot be loaded", true,
       Error("whisper modeli yüklenemedi").caused_by("Failed to create a new whisper context."), false},
      {"the corrector cannot start: the engine stays loaded", false,
       Error("llama-server erken kapandı: exit status: 1"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the engine slot, so that each case's start has to load.
    service().drop_models();
    whisper.fail_loads(c.engine_fails);
    build_corrector = [&](const std::optional<fs::path>&, std::string_view) -> Result<AnyCorrector> {
      return fail(c.error);
    };
    auto started = start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.error);
    EXPECT_FALSE(service().is_running());
    EXPECT_EQ(service().models_resident(), c.engine_loaded);
    EXPECT_FALSE(corrector_slot_filled());
    EXPECT_THAT(events_of(recording), IsEmpty());
    EXPECT_EQ(mic.opens(), 0);
    // A later start is not refused as "still loading".
    whisper.fail_loads(false);
    build_corrector = nullptr;
    start_recording();
    stop();
    recording.clear();
    EXPECT_EQ(mic.opens(), 1);
    mic.reset();
  }
}

// Resident models serve the next start of the same files, in whatever
// language it asks for; a start of another file frees the resident model
// first and loads its own, and one without a corrector frees the resident
// corrector with its server.
TEST_F(DictationTest, ResidentModelsServeOnlyAStartOfTheirOwnFiles) {
  // Keep-resident is on, so the first session's engine and corrector stay in their slots after its
  // stop.
  service().set_keep_models(true);
  correct_with({"Bir."});
  start_recording();
  stop();
  EXPECT_TRUE(service().models_resident());
  EXPECT_TRUE(corrector_slot_filled());
  const pid_t server = standin_pids.back();

  // The same files in another language: nothing is loaded.
  recording.clear();
  ASSERT_TRUE(start("tr").has_value());
  ASSERT_TRUE(wait_event(recording, status("recording")));
  // The same model file in another language reuses the resident engine: still one load and one
  // build.
  EXPECT_EQ(whisper.loads(), 1);
  EXPECT_EQ(corrector_builds, 1);
  whisper.say("");
  whisper.say("bir");
  send_utterances(mic, whisper);
  ASSERT_TRUE(wait_event(recording, ev("dictation://corrected", "Bir.")));  // still the resident server
  stop();
  // The stop kept the resident corrector, so its server is still running.
  EXPECT_TRUE(process_exists(server));
  EXPECT_THAT(whisper.alive(), ElementsAre(1));

  struct Case {
    const char* what;
    fs::path model;
    std::optional<fs::path> corrector;
    int loads;
    int builds;
  };
  // Counts add up across cases. "Another speech model" loads /other/model.bin (2 loads) and keeps
  // the corrector (1 build). "Another corrector" finds that engine resident (still 2 loads) and
  // builds again (2). "No corrector" changes neither count but frees the resident corrector.
  const Case cases[] = {
      {"another speech model", "/other/model.bin", kCorrectorModel, 2, 1},
      {"another corrector", "/other/model.bin", "/other/corrector.gguf", 2, 2},
      {"no corrector", "/other/model.bin", std::nullopt, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recording.clear();
    ASSERT_TRUE(service().start(app, c.model, "tr", c.corrector).has_value());
    ASSERT_TRUE(wait_event(recording, status("recording")));
    EXPECT_EQ(whisper.loads(), c.loads);
    EXPECT_EQ(load_requests.back(), (std::pair<std::string, std::string>{c.model.string(), "tr"}));
    EXPECT_EQ(corrector_builds, c.builds);
    // Only one engine at a time: the resident one of another file is freed before the new one
    // loads.
    EXPECT_EQ(whisper.alive().size(), 1u) << "the resident engine of the other file was freed";
    stop();
  }
  // The first server ends once its corrector is freed for another file.
  EXPECT_TRUE(wait_until_gone(server, 20s)) << "the corrector of another file ended with its server";
}

TEST_F(DictationTest, WithoutACorrectorTheSessionPassesTheFinalThrough) {
  whisper.say("");
  whisper.say("merhaba dunya");
  send_utterances(mic, whisper);
  ASSERT_TRUE(start("en", std::nullopt).has_value());
  ASSERT_TRUE(wait_event(recording, ev("dictation://corrected", "merhaba dunya")));
  // No corrector path means no build at all, and the final is passed through as the corrected
  // text.
  EXPECT_EQ(corrector_builds, 0);
  EXPECT_THAT(platform::headless::typed_texts(), ElementsAre(" merhaba dunya"));
}

// --- stop, warm-up, residency ----------------------------------------------------------

TEST_F(DictationTest, StopWithoutASessionReleasesModelsAndEmptiesThePartial) {
  struct Case {
    bool keep_models;
    bool resident_after;
    std::vector<std::string> lines;
  };
  // With keep-resident off, the stop releases both models and writes its line. With it on, the
  // stop keeps both silently.
  const Case cases[] = {
      {false, false, {"[dictation] modeller bellekten bırakıldı"}},
      {true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep_models ? "keep-resident" : "release");
    recording.clear();
    service().set_keep_models(c.keep_models);
    correct_with({"x"});
    // Fills both slots without a session, so stop has only resident models to deal with.
    ASSERT_TRUE(service().warm_all(kModel, "en", kCorrectorModel).has_value());
    *Internals::transcript(service()).lock() = TranscriptState{{"kalır"}, "stable", "unstable"};
    capture_stderr();
    stop();
    EXPECT_THAT(dictation_lines(captured_stderr()), ElementsAreArray(c.lines));
    EXPECT_THAT(events_of(recording), ElementsAre(status("idle"), ev("dictation://cleared", "")));
    // Stop empties the partial but keeps the finals.
    EXPECT_EQ(service().transcript(), (TranscriptState{{"kalır"}, "", ""}));
    EXPECT_EQ(service().models_resident(), c.resident_after);
    EXPECT_EQ(corrector_slot_filled(), c.resident_after);
    EXPECT_EQ(process_exists(standin_pids.back()), c.resident_after) << "the corrector's server";
    // Empties the slots so the next case warms from nothing.
    service().drop_models();
  }
}

TEST_F(DictationTest, WarmAllFillsOnlyWhatIsMissingAndEmitsNothing) {
  ASSERT_TRUE(service().warm_all(kModel, "en", std::nullopt).has_value());
  EXPECT_TRUE(service().models_resident());
  EXPECT_FALSE(corrector_slot_filled()) << "no corrector path";
  // The same engine file in another language is not reloaded; only the missing corrector is built.
  ASSERT_TRUE(service().warm_all(kModel, "tr", kCorrectorModel).has_value());
  EXPECT_EQ(whisper.loads(), 1);
  EXPECT_TRUE(corrector_slot_filled());
  // Both slots are filled, so this call builds nothing.
  ASSERT_TRUE(service().warm_all(kModel, "en", kCorrectorModel).has_value());
  EXPECT_EQ(corrector_builds, 1);
  EXPECT_FALSE(service().is_running());
  // Warm-ups neither start a session nor emit events.
  EXPECT_THAT(events_of(recording), IsEmpty());
}

TEST_F(DictationTest, ModelsResidentFollowsTheEngineSlot) {
  whisper.hold_loads();
  std::thread warming([this] { EXPECT_TRUE(service().warm_all(kModel, "en", std::nullopt).has_value()); });
  ASSERT_TRUE(whisper.wait_loading());
  // A slot whose load is still under way already counts as resident.
  EXPECT_TRUE(service().models_resident()) << "while loading";

  // drop_models leaves the loading slot alone and does not wait for it;
  // having freed nothing, it says nothing.
  capture_stderr();
  service().drop_models();
  // Nothing was freed, so no release line is written.
  EXPECT_THAT(dictation_lines(captured_stderr()), IsEmpty());
  whisper.release_loads();
  warming.join();
  EXPECT_TRUE(service().models_resident()) << "the load went through";

  service().set_keep_models(true);
  start_recording();
  // During a session the engine is out of the slot, so the service does not report it as resident.
  EXPECT_FALSE(service().models_resident()) << "during a session";
  stop();
  EXPECT_TRUE(service().models_resident()) << "handed back and kept";
}

// A session's end never replaces what was loaded since: its own engine is
// freed instead.
TEST_F(DictationTest, AModelLoadedDuringASessionStaysAndTheSessionsIsFreed) {
  service().set_keep_models(true);
  start_recording();
  // The session holds engine 1 and the slot is empty, so warm_all loads engine 2 into it.
  ASSERT_TRUE(service().warm_all(kModel, "en", std::nullopt).has_value());
  EXPECT_EQ(whisper.loads(), 2);
  EXPECT_THAT(whisper.alive(), ElementsAre(1, 2));
  capture_stderr();
  stop();
  // The session's end does not replace engine 2 in the slot: engine 1 is freed, and the release
  // line is written.
  EXPECT_THAT(whisper.alive(), ElementsAre(2)) << "the session's engine was freed, the one loaded since kept";
  EXPECT_TRUE(has_line(captured_stderr(), "[dictation] modeller bellekten bırakıldı"));
  EXPECT_TRUE(service().models_resident());
}

// --- broken locks ---------------------------------------------------------------------

TEST_F(DictationTest, BrokenSlotLocksMakeStartAndWarmUpFailWithKilit) {
  struct Case {
    const char* what;
    bool engine_broken;
    std::function<Status(DictationService&, const platform::AppHandle&)> call;
    bool engine_loaded;  // afterwards
  };
  // Every case fails with Error("kilit") before any corrector is built. When only the corrector
  // slot is broken, the engine loaded in the same call stays in its slot.
  const Case cases[] = {
      {"start, engine slot", true,
       [](DictationService& s, const platform::AppHandle& app) { return s.start(app, kModel, "en", kCorrectorModel); },
       false},
      {"start, corrector slot: the engine loaded in the same call stays", false,
       [](DictationService& s, const platform::AppHandle& app) { return s.start(app, kModel, "en", kCorrectorModel); },
       true},
      {"warm_all, engine slot", true,
       [](DictationService& s, const platform::AppHandle&) { return s.warm_all(kModel, "en", kCorrectorModel); },
       false},
      {"warm_all, corrector slot", false,
       [](DictationService& s, const platform::AppHandle&) { return s.warm_all(kModel, "en", kCorrectorModel); },
       true},
      {"warm_up", true,
       [](DictationService& s, const platform::AppHandle&) {
         // warm_up takes the slot itself and a loader. The real loader is passed here, and the
         // broken slot makes the call fail all the same.
         return DictationService::warm_up(Internals::engine_slot(s), kModel, "en", dictation::Parts::real().load_engine);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh service per case, built from the fixture's shared parts, so one case's broken lock
    // does not reach the next.
    DictationService fresh(parts());
    if (c.engine_broken) {
      Internals::engine_slot(fresh).mark_broken();
    } else {
      Internals::corrector_slot(fresh).mark_broken();
    }
    auto result = c.call(fresh, app);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), Error("kilit"));
    EXPECT_FALSE(fresh.is_running());
    EXPECT_EQ(Internals::engine_slot(fresh).lock()->has_value(), c.engine_loaded);
    // Both locks were released before the error came back.
    EXPECT_TRUE(Internals::engine_slot(fresh).try_lock().has_value());
    EXPECT_TRUE(Internals::corrector_slot(fresh).try_lock().has_value());
    // A start that failed this way does not block the next one as "loading".
    if (!c.engine_broken) {
      // A refused start returns success (see SecondStartWhileTheFirstIsLoadingIsRefused), so this
      // error shows the failed start left no "loading" mark behind. The broken corrector slot
      // fails the start even with no corrector path.
      auto again = fresh.start(app, kModel, "en", std::nullopt);
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error(), Error("kilit"));
    }
  }
  EXPECT_THAT(events_of(recording), IsEmpty());
  EXPECT_EQ(mic.opens(), 0);
  // No case reached the corrector build.
  EXPECT_EQ(corrector_builds, 0);
}

// With a broken `session` lock the session started by start goes on,
// detached; stop then fails at once, after clearing `running`, which still
// ends that session.
TEST_F(DictationTest, BrokenSessionLockFailsStartAndStopWithKilit) {
  // Breaks the lock guarding the session's thread handle. The session itself still starts, but
  // start cannot store its handle and returns the error.
  Internals::session(service()).mark_broken();
  auto started = start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), Error("kilit"));
  ASSERT_TRUE(wait_event(recording, status("recording")));
  EXPECT_TRUE(service().is_running());

  capture_stderr();
  auto stopped = service().stop(app);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), Error("kilit"));
  // The failed stop cleared running, and that alone ends the detached session, which emits its one
  // idle.
  ASSERT_TRUE(wait_event(recording, status("idle")));
  ASSERT_TRUE(wait_threads_gone({"session_thread"}, 30s)) << "nothing more can come from it";
  // Only the session's closing line: the stop failed before releasing any model or emitting the
  // cleared event.
  EXPECT_THAT(dictation_lines(captured_stderr()), ElementsAre("[dictation] oturum kapandı"))
      << "stop released nothing";
  EXPECT_THAT(events_of(recording), ElementsAre(status("recording"), status("idle")));
  // Keep-resident is off, yet the engine stays in its slot: the session handed it back, and the
  // failed stop never released it.
  EXPECT_TRUE(service().models_resident()) << "handed back by the session, left alone by the failed stop";
}

TEST_F(DictationTest, OperationsPassOverBrokenSlotsAndTranscript) {
  correct_with({"x"});
  ASSERT_TRUE(service().warm_all(kModel, "en", kCorrectorModel).has_value());
  // Seeded before the locks break, so later checks can show the broken transcript was never read
  // or written.
  const TranscriptState kept{{"bir"}, "iki", "üç"};
  *Internals::transcript(service()).lock() = kept;
  Internals::engine_slot(service()).mark_broken();
  Internals::transcript(service()).mark_broken();

  // A broken slot counts as not resident, though an engine is still in it.
  EXPECT_FALSE(service().models_resident()) << "a broken engine slot answers false";
  // A broken transcript reads as empty, and set_transcript and clear leave the stored value
  // untouched.
  EXPECT_EQ(service().transcript(), TranscriptState{});
  service().set_transcript("yeni");
  service().clear();
  EXPECT_EQ(*Internals::transcript(service()).lock(), kept);

  // stop skips the broken slot and the broken transcript; the rest happens.
  capture_stderr();
  stop();
  // Stop skips the broken engine slot but frees the corrector, so it still writes the release
  // line.
  EXPECT_THAT(dictation_lines(captured_stderr()), ElementsAre("[dictation] modeller bellekten bırakıldı"));
  EXPECT_THAT(events_of(recording), ElementsAre(status("idle"), ev("dictation://cleared", "")));
  EXPECT_TRUE(engine_slot_filled());
  EXPECT_FALSE(corrector_slot_filled());
  EXPECT_TRUE(wait_until_gone(standin_pids.back(), 20s));
  EXPECT_EQ(*Internals::transcript(service()).lock(), kept);

  // drop_models too, and it still prints its line.
  *Internals::corrector_slot(service()).lock() =
      dictation::LoadedCorrector{AnyCorrector(AnyCorrector::Passthrough{}), std::nullopt};
  capture_stderr();
  service().drop_models();
  EXPECT_THAT(dictation_lines(captured_stderr()), ElementsAre("[dictation] modeller bellekten bırakıldı"));
  EXPECT_TRUE(engine_slot_filled());
  EXPECT_FALSE(corrector_slot_filled());
  // Engine 1 was loaded by warm_all and has been skipped by every release since.
  EXPECT_THAT(whisper.alive(), ElementsAre(1));
}

// The session passes over broken locks: a broken corrector slot gives the
// pass-through corrector and is left as it is; a broken transcript lock only
// skips the transcript changes; an engine whose slot broke during the
// session is freed instead of handed back.
TEST_F(DictationTest, SessionPassesOverBrokenLocks) {
  // Keep-resident is on, so a normal end would hand the engine back; its broken slot is what makes
  // the session free it instead.
  service().set_keep_models(true);
  build_corrector = [this](const std::optional<fs::path>&, std::string_view) {
    auto built = standin({"Merhaba dünya."});
    Internals::corrector_slot(service()).mark_broken();  // after start took the lock, before the session thread does
    return built;
  };
  start_recording();
  Internals::engine_slot(service()).mark_broken();
  Internals::transcript(service()).mark_broken();
  whisper.say("merhaba");
  whisper.say("merhaba dunya");
  send_utterances(mic, whisper);
  ASSERT_TRUE(wait_event(recording, ev("dictation://corrected", "merhaba dunya"))) << "passed through";
  stop();
  EXPECT_THAT(events_of(recording),
              ElementsAre(status("recording"), ev("dictation://partial", {{"stable", ""}, {"unstable", "merhaba"}}),
                          ev("dictation://final", "merhaba dunya"), ev("dictation://corrected", "merhaba dunya"),
                          status("idle"), status("idle"), ev("dictation://cleared", "")));
  // The transcript started empty and every write after the break was skipped, so it is still
  // empty.
  EXPECT_EQ(*Internals::transcript(service()).lock(), TranscriptState{});
  EXPECT_THAT(platform::headless::typed_texts(), ElementsAre(" merhaba dunya"));
  EXPECT_THAT(whisper.alive(), IsEmpty()) << "the engine was freed, not handed back";
  EXPECT_FALSE(engine_slot_filled());
  EXPECT_TRUE(corrector_slot_filled()) << "the broken corrector slot kept what start put there";
  EXPECT_TRUE(process_exists(standin_pids.back()));
}

}  // namespace
}  // namespace vellora
