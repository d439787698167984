/*
 * Tests `AppHandle` events and state on a headless `RecordingApp`, which records each emitted
 * event. Listeners run on the emitting thread before the event is recorded, and they may unlisten
 * and emit from inside a call. State managed through one handle is seen through copies, and asking
 * for unmanaged state throws `Panic`.
 */
#include "platform/app.h"
#include "platform/headless/recording_app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace vellora::platform {
namespace {

using ::testing::ElementsAre;

TEST(AppTest, EmitReachesListenersOnTheEmittingThreadThenTheSinks) {
  headless::RecordingApp app;
  std::vector<std::string> seen;
  std::thread::id listener_thread;
  app.handle().listen("dictation://status", [&](const Event& e) {
    seen.push_back(e.payload);
    listener_thread = std::this_thread::get_id();
  });
  std::thread emitter([&] { (void)app.handle().emit("dictation://status", "idle"); });
  const auto emitter_id = emitter.get_id();
  emitter.join();
  (void)app.handle().emit("dictation://partial", nlohmann::json{{"unstable", "b"}, {"stable", "a"}});

  // Payloads are stored as JSON text, so the string idle arrives with its quotes.
  EXPECT_THAT(seen, ElementsAre("\"idle\""));
  EXPECT_EQ(listener_thread, emitter_id);
  ASSERT_EQ(app.events().size(), 2u);
  // The object's keys come out sorted, so "stable" comes before "unstable" whatever order they
  // were given in.
  EXPECT_EQ(app.events()[1].payload, R"({"stable":"a","unstable":"b"})");
  EXPECT_THAT(app.payloads("dictation://status"), ElementsAre("\"idle\""));
}

TEST(AppTest, ListenersMayEmitAndUnlisten) {
  headless::RecordingApp app;
  auto handle = app.handle();
  ListenerId first = 0;
  first = handle.listen("a", [&](const Event&) {
    // The listener removes itself on its first call, so the second "a" emits no "b". "b" is
    // recorded before "a=1" because listeners run before the event is recorded.
    handle.unlisten(first);
    (void)handle.emit("b", "");
  });
  (void)handle.emit("a", 1);
  (void)handle.emit("a", 2);
  std::vector<std::string> names;
  for (const auto& e : app.events()) names.push_back(e.name + "=" + e.payload);
  EXPECT_THAT(names, ElementsAre("b=\"\"", "a=1", "a=2"));
}

struct Counter {
  int value = 0;
};

TEST(AppTest, ManagedStateIsSharedByAllHandles) {
  headless::RecordingApp app;
  app.handle().manage(std::make_shared<Counter>());
  AppHandle copy = app.handle();
  copy.state<Counter>().value = 7;
  EXPECT_EQ(app.handle().state<Counter>().value, 7);
}

TEST(AppTest, UnmanagedStateIsAPanic) {
  headless::RecordingApp app;
  // `state<T>` for a type never passed to `manage` throws `Panic`.
  EXPECT_THROW(app.handle().state<Counter>(), Panic);
}

}  // namespace
}  // namespace vellora::platform
