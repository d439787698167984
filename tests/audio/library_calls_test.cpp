// Calls into the capture library on its own thread: one at a time, each
// caller waiting at most its bound, a call that does not answer going on
// without its caller, a release never dropped with its caller, and the
// program's end waiting for the call in progress, a stuck one only for a
// while. The bodies here stand in for the library: a gate the test opens
// plays a call that does not return.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/library_calls.h"

namespace vellora::audio::library {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A call that stays inside the library until the test opens it.
struct StuckCall {
  std::shared_ptr<std::latch> gate = std::make_shared<std::latch>(1);
  std::shared_ptr<std::atomic<bool>> inside = std::make_shared<std::atomic<bool>>(false);

  auto body() const {
    return [gate = gate, inside = inside] {
      inside->store(true);
      gate->wait();
      inside->store(false);
    };
  }
  void start() const {
    post(body());
    while (!inside->load()) std::this_thread::sleep_for(1ms);
  }
  void open() const { gate->count_down(); }
};

// Waits until no call is in progress (a quick call gets through).
void settle() { ASSERT_TRUE(call<bool>(10s, [] { return true; }).has_value()); }

TEST(LibraryCallsTest, CallsRunOnTheLibrarysThreadOneAtATime) {
  EXPECT_FALSE(on_library_thread());
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto answer = call<int>(10s, [&, t, i] {
          const int now = ++inside;
          most.store(std::max(most.load(), now));
          EXPECT_TRUE(on_library_thread());
          std::this_thread::sleep_for(100us);
          --inside;
          return t * 100 + i;
        });
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, t * 100 + i);
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(most.load(), 1) << "two calls were inside the library at once";
}

TEST(LibraryCallsTest, AFailureInsideTheLibraryReachesTheCaller) {
  EXPECT_THROW((void)call<int>(10s, []() -> int { throw std::runtime_error("no"); }), std::runtime_error);
  settle();
}

// Records where it was let go.
struct Answer {
  std::shared_ptr<std::promise<bool>> released_on_library_thread;
  Answer(const Answer&) = delete;
  Answer(Answer&&) = default;
  explicit Answer(std::shared_ptr<std::promise<bool>> p) : released_on_library_thread(std::move(p)) {}
  ~Answer() {
    if (released_on_library_thread) released_on_library_thread->set_value(on_library_thread());
  }
};

TEST(LibraryCallsTest, ACallerWaitsAtMostItsBoundAndTheCallGoesOnWithoutIt) {
  auto gate = std::make_shared<std::latch>(1);
  auto released = std::make_shared<std::promise<bool>>();
  auto where = released->get_future();
  const auto began = Clock::now();
  auto late = call<Answer>(300ms, [gate, released] {
    gate->wait();
    return Answer(released);
  });
  const auto waited = Clock::now() - began;
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), Unanswered::Late);
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 2s);

  // Queued behind it while it has been inside for less than the bound: a
  // call waits its turn, and once its caller has given up it never runs.
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto queued = std::async(std::launch::async, [runs] { return call<int>(8s, [runs] { return ++*runs; }); });
  auto dropped = call<int>(1s, [runs] { return ++*runs; });
  EXPECT_EQ(dropped.error(), Unanswered::Late);

  // Behind a call inside for longer than its own bound: no answer, at once.
  const auto quick = Clock::now();
  EXPECT_EQ(call<bool>(250ms, [] { return true; }).error(), Unanswered::Late);
  EXPECT_LT(Clock::now() - quick, 100ms);
  EXPECT_EQ(try_call<bool>(1s, [] { return true; }).error(), Unanswered::Busy);

  // The library answers again: the answer nobody took is let go on its
  // thread, and the caller still waiting gets its own.
  gate->count_down();
  ASSERT_EQ(where.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(where.get()) << "the late answer was let go on the caller's thread";
  auto answer = queued.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(try_call<int>(1s, [] { return 7; }).value_or(0), 7);
  EXPECT_EQ(runs->load(), 1) << "the call whose caller gave up ran";
}

// Letting go of what the library holds (a stream, PortAudio's
// initialisation) is never lost because its caller stopped waiting: it
// runs once the call in front of it returns, ahead of a call queued before
// it that has not started. Only the end holds it back, until release().
TEST(LibraryCallsTest, AReleaseWhoseCallerGaveUpRunsOnceTheCallInFrontReturns) {
  struct Case {
    const char* what;
    std::chrono::milliseconds inside_before;  // how long the call in front has been inside
    std::chrono::milliseconds waits_at_least;
    std::chrono::milliseconds waits_less_than;
    bool ending;  // the program's end comes before the call returns
  };
  const Case cases[] = {
      {"its caller waits its bound and gives up", 0ms, 300ms, 1500ms, false},
      {"behind a call inside for longer than its bound", 500ms, 0ms, 100ms, false},
      {"the end comes first", 0ms, 0ms, 100ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StuckCall inside;
    inside.start();
    std::this_thread::sleep_for(c.inside_before);
    auto order = std::make_shared<std::vector<std::string>>();  // written on the library's thread only
    auto queued = std::async(std::launch::async, [order] {
      return call<bool>(10s, [order] {
        order->push_back("call");
        return true;
      });
    });
    std::this_thread::sleep_for(50ms);
    if (c.ending) hold(0ms);

    const auto began = Clock::now();
    auto released = let_go(300ms, [order] { order->push_back("release"); });
    const auto waited = Clock::now() - began;
    ASSERT_FALSE(released);
    EXPECT_EQ(released.error(), c.ending ? Unanswered::Held : Unanswered::Late);
    EXPECT_GE(waited, c.waits_at_least);
    EXPECT_LT(waited, c.waits_less_than);

    inside.open();
    auto answer = queued.get();
    if (c.ending) {
      EXPECT_EQ(answer, std::unexpected(Unanswered::Held));
      while (inside.inside->load()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(order->empty()) << "the release ran while the program ends";
      release();
      settle();
      EXPECT_EQ(*order, std::vector<std::string>{"release"});
    } else {
      EXPECT_TRUE(answer.value_or(false));
      EXPECT_EQ(*order, (std::vector<std::string>{"release", "call"})) << "the release did not go first, or never ran";
    }
  }
}

TEST(LibraryCallsTest, TheEndWaitsForTheCallInProgressAndStartsNoOther) {
  struct Case {
    const char* what;
    std::chrono::milliseconds returns_after;  // the call in progress
    std::chrono::milliseconds hold_ends_after_at_least;
    std::chrono::milliseconds hold_ends_before;
  };
  const Case cases[] = {
      {"a slow call that returns", 400ms, 400ms, 1400ms},
      {"a call that does not return within the bound", 3000ms, 1500ms, 2800ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StuckCall inside;
    inside.start();
    // Queued before the end: never runs, and its caller hears why.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto waiting = std::async(std::launch::async, [ran] { return call<bool>(10s, [ran] { return ran->exchange(true); }); });
    std::this_thread::sleep_for(50ms);
    post([ran] { ran->store(true); });

    // The clock starts before the opener's sleep, so a hold that waits for
    // the call cannot end before the call's own delay has passed.
    const auto began = Clock::now();
    auto opener = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(c.returns_after);
      inside.open();
    });
    hold(1500ms);
    const auto held = Clock::now() - began;
    EXPECT_GE(held, c.hold_ends_after_at_least);
    EXPECT_LT(held, c.hold_ends_before);
    // The slow call has returned; the stuck one is still inside.
    EXPECT_EQ(inside.inside->load(), c.returns_after > 1500ms);

    auto answer = waiting.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), Unanswered::Held);
    EXPECT_EQ(call<bool>(10s, [] { return true; }).error(), Unanswered::Held);
    EXPECT_EQ(try_call<bool>(10s, [] { return true; }).error(), Unanswered::Held);
    opener.get();
    release();
    settle();
    EXPECT_FALSE(ran->load()) << "a call dropped at the end ran after all";
  }
}

}  // namespace
}  // namespace vellora::audio::library
