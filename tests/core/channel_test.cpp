// The unbounded channel between the audio thread and the session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/channel.h"

namespace vellora {
namespace {

using namespace std::chrono_literals;
using channel::RecvError;

TEST(ChannelTest, DeliversInSendingOrderThenTimesOutWhenEmpty) {
  auto [tx, rx] = channel::unbounded<int>();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx.send(i));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rx.recv_timeout(0ms), i);
  EXPECT_EQ(rx.recv_timeout(0ms), std::unexpected(RecvError::Timeout));

  // Interleaved sends and receives keep the order across batches.
  tx.send(5);
  tx.send(6);
  EXPECT_EQ(rx.recv_timeout(0ms), 5);
  tx.send(7);
  EXPECT_EQ(rx.recv_timeout(0ms), 6);
  EXPECT_EQ(rx.recv_timeout(0ms), 7);
}

// Peeking shows what waits, oldest first and from a given position, and
// takes nothing: the values still arrive, in order, and a peek between
// receives and sends sees the same order.
TEST(ChannelTest, PeekShowsWhatWaitsWithoutTakingIt) {
  auto [tx, rx] = channel::unbounded<int>();
  auto peeked = [&rx](std::size_t first, std::size_t at_most = 100) {
    std::vector<int> seen;
    rx.peek(first, [&](const int& v) {
      seen.push_back(v);
      return seen.size() < at_most;
    });
    return seen;
  };
  EXPECT_THAT(peeked(0), ::testing::IsEmpty());
  for (int i = 0; i < 3; ++i) tx.send(i);
  EXPECT_THAT(peeked(0), ::testing::ElementsAre(0, 1, 2));
  EXPECT_EQ(rx.recv_timeout(0ms), 0);
  tx.send(3);  // arrives behind what was peeked before
  tx.send(4);
  EXPECT_THAT(peeked(1), ::testing::ElementsAre(2, 3, 4));
  EXPECT_THAT(peeked(0, 2), ::testing::ElementsAre(1, 2));  // the visitor stops it
  EXPECT_THAT(peeked(9), ::testing::IsEmpty());
  for (int i = 1; i < 5; ++i) EXPECT_EQ(rx.recv_timeout(0ms), i);
  EXPECT_EQ(rx.recv_timeout(0ms), std::unexpected(RecvError::Timeout));
}

TEST(ChannelTest, ClosesOnlyWhenEveryCopyOfTheSenderIsGoneAndAfterWhatTheySent) {
  auto [tx, rx] = channel::unbounded<std::string>();
  {
    channel::Sender<std::string> copy(tx);
    {
      auto moved = std::move(tx);
      moved.send("a");
    }
    EXPECT_EQ(rx.recv_timeout(0ms), "a");
    EXPECT_EQ(rx.recv_timeout(0ms), std::unexpected(RecvError::Timeout));  // the copy still lives
    copy.send("b");
    copy.send("c");
  }
  EXPECT_EQ(rx.recv_timeout(0ms), "b");
  EXPECT_EQ(rx.recv_timeout(0ms), "c");
  EXPECT_EQ(rx.recv_timeout(0ms), std::unexpected(RecvError::Closed));
  EXPECT_EQ(rx.recv_timeout(1s), std::unexpected(RecvError::Closed));  // at once, not after the timeout
}

TEST(ChannelTest, SendFailsOnceTheReceiverIsGoneAndQueuedValuesAreFreed) {
  auto value = std::make_shared<int>(1);
  auto [tx, rx] = channel::unbounded<std::shared_ptr<int>>();
  EXPECT_TRUE(tx.send(value));
  EXPECT_TRUE(tx.send(value));
  EXPECT_EQ(value.use_count(), 3);
  { auto gone = std::move(rx); }
  EXPECT_EQ(value.use_count(), 1);
  EXPECT_FALSE(tx.send(value));
  EXPECT_EQ(value.use_count(), 1);

  auto moved = std::move(tx);
  EXPECT_FALSE(tx.send(value));  // NOLINT(bugprone-use-after-move): a moved-from sender sends nothing
}

TEST(ChannelTest, ValuesLeftWhenBothEndsGoAreFreed) {
  auto value = std::make_shared<int>(1);
  {
    auto [tx, rx] = channel::unbounded<std::shared_ptr<int>>();
    tx.send(value);
    tx.send(value);
    EXPECT_TRUE(rx.recv_timeout(0ms).has_value());
  }
  EXPECT_EQ(value.use_count(), 1);
}

TEST(ChannelTest, CarriesMoveOnlyValues) {
  auto [tx, rx] = channel::unbounded<std::unique_ptr<int>>();
  tx.send(std::make_unique<int>(42));
  auto got = rx.recv_timeout(0ms);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 42);
}

TEST(ChannelTest, TimeoutWaitsAtLeastTheGivenTime) {
  auto [tx, rx] = channel::unbounded<int>();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_timeout(80ms), std::unexpected(RecvError::Timeout));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);
}

// A sleeping receiver must be woken by the event itself, not by its timeout:
// the timeout here is long enough that a lost wake-up shows.
TEST(ChannelTest, SleepingReceiverWakesForASendAndForTheClose) {
  auto [tx, rx] = channel::unbounded<int>();
  const auto long_wait = 30s;

  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(50ms);
    tx.send(7);
    std::this_thread::sleep_for(50ms);
  });  // the sender's only copy goes with the thread's closure
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_timeout(long_wait), 7);
  EXPECT_EQ(rx.recv_timeout(long_wait), std::unexpected(RecvError::Closed));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  sender.join();
}

TEST(ChannelTest, ManyProducersEachValueArrivesOnceInEachProducersOrder) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 20000;
  auto [tx, rx] = channel::unbounded<std::pair<int, int>>();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx] mutable {
      for (int i = 0; i < kPerProducer; ++i) {
        tx.send({p, i});
        // Pauses let the receiver fall asleep often, racing sends against its sleep.
        if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  { auto drop = std::move(tx); }

  std::vector<int> next(kProducers, 0);
  int received = 0;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto got = rx.recv_timeout(30s);
    if (!got) {
      EXPECT_EQ(got.error(), RecvError::Closed);
      break;
    }
    auto [p, i] = *got;
    ASSERT_EQ(i, next[p]) << "producer " << p;
    ++next[p];
    ++received;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, kProducers * kPerProducer);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "a wake-up was lost";
}

}  // namespace
}  // namespace vellora
