// An unbounded multi-producer, single-consumer channel.
//
//   auto [tx, rx] = channel::unbounded<std::vector<float>>();
//   tx.send(block);                                   // never blocks; false once rx is gone
//   auto got = rx.recv_timeout(std::chrono::milliseconds(100));
//   if (got) use(*got);
//   else if (got.error() == channel::RecvError::Timeout) ...   // nothing yet
//   else ...                                                   // Closed: every sender is gone
//
// Senders may be copied; the channel closes when the last copy is dropped.
// Values sent before that are still received, in order, before `Closed`.
// The receiver can look at what waits without taking it (peek).
//
// Sending takes no lock and never waits, so it is safe on a real-time audio
// thread: a send pushes onto a lock-free stack and wakes a sleeping receiver
// through a futex. The receiver takes the whole stack at once and restores
// the sending order.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

namespace vellora::channel {

enum class RecvError {
  Timeout,  // nothing arrived in time; senders remain
  Closed,   // nothing left, and every sender is gone
};

namespace detail {

// Sleeps while `*word == expected`, at most `timeout`. Returns early on a
// wake-up, a changed value or a signal; callers re-check their condition.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::nanoseconds timeout);
void futex_wake_one(std::atomic<std::uint32_t>& word);

template <class T>
struct Node {
  T value;
  Node* next;
};

template <class T>
struct Shared {
  std::atomic<Node<T>*> stack{nullptr};  // sent and not yet taken, newest first
  std::atomic<std::size_t> senders{1};
  std::atomic<bool> receiver_alive{true};
  std::atomic<bool> receiver_waiting{false};
  std::atomic<std::uint32_t> wake{0};  // futex word, bumped to wake the receiver

  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() { free_list(stack.load(std::memory_order_acquire)); }

  void bump() {
    wake.fetch_add(1, std::memory_order_release);
    futex_wake_one(wake);
  }

  static void free_list(Node<T>* node) {
    while (node != nullptr) {
      Node<T>* next = node->next;
      delete node;
      node = next;
    }
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : shared_(other.shared_) {
    if (shared_) shared_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value` without waiting. False, with the value dropped, when the
  // receiver is gone (or this sender was moved from).
  bool send(T value) {
    if (!shared_ || !shared_->receiver_alive.load(std::memory_order_acquire)) return false;
    auto* node = new detail::Node<T>{std::move(value), shared_->stack.load(std::memory_order_relaxed)};
    while (!shared_->stack.compare_exchange_weak(node->next, node, std::memory_order_seq_cst,
                                                 std::memory_order_relaxed)) {
    }
    // Sequentially consistent on both sides: either the receiver sees the
    // node before it sleeps, or we see it waiting and wake it.
    if (shared_->receiver_waiting.load(std::memory_order_seq_cst)) shared_->bump();
    return true;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded();
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  void release() {
    if (shared_ && shared_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) shared_->bump();
    shared_.reset();
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept
      : shared_(std::move(other.shared_)), head_(std::exchange(other.head_, nullptr)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
      head_ = std::exchange(other.head_, nullptr);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Calls `visit` on each value sent and not yet received, oldest first,
  // from the `first`-th on, until `visit` returns false. Nothing is taken:
  // the values are received later as usual. On the receiving thread only.
  template <class Visit>
  void peek(std::size_t first, Visit&& visit) {
    if (!shared_) return;
    gather();
    std::size_t index = 0;
    for (detail::Node<T>* node = head_; node != nullptr; node = node->next, ++index) {
      if (index >= first && !visit(std::as_const(node->value))) return;
    }
  }

  // The next value, waiting at most `timeout` for one (zero: just look).
  std::expected<T, RecvError> recv_timeout(std::chrono::nanoseconds timeout) {
    if (!shared_) return std::unexpected(RecvError::Closed);
    // A year stands for "for ever" and keeps the deadline from overflowing.
    const auto deadline = std::chrono::steady_clock::now() + std::min<std::chrono::nanoseconds>(timeout, std::chrono::hours(24 * 365));
    for (;;) {
      if (take()) return pop();
      if (shared_->senders.load(std::memory_order_acquire) == 0) {
        // Whatever the last senders queued before leaving comes first.
        if (take()) return pop();
        return std::unexpected(RecvError::Closed);
      }
      const auto remaining = deadline - std::chrono::steady_clock::now();
      if (remaining <= std::chrono::nanoseconds::zero()) return std::unexpected(RecvError::Timeout);

      shared_->receiver_waiting.store(true, std::memory_order_seq_cst);
      const std::uint32_t seen = shared_->wake.load(std::memory_order_acquire);
      if (shared_->stack.load(std::memory_order_seq_cst) == nullptr &&
          shared_->senders.load(std::memory_order_acquire) != 0) {
        detail::futex_wait(shared_->wake, seen, remaining);
      }
      shared_->receiver_waiting.store(false, std::memory_order_relaxed);
    }
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded();
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  // Makes sure head_ holds something if anything was sent; false when empty.
  bool take() {
    if (head_ != nullptr) return true;
    head_ = take_stack();
    return head_ != nullptr;
  }

  // Moves everything sent so far behind what head_ already holds.
  void gather() {
    detail::Node<T>* taken = take_stack();
    if (taken == nullptr) return;
    detail::Node<T>** end = &head_;
    while (*end != nullptr) end = &(*end)->next;
    *end = taken;
  }

  // Empties the stack; what it held, oldest first.
  detail::Node<T>* take_stack() {
    detail::Node<T>* node = shared_->stack.exchange(nullptr, std::memory_order_acquire);
    // The stack is newest first: reverse it into sending order.
    detail::Node<T>* reversed = nullptr;
    while (node != nullptr) {
      detail::Node<T>* next = node->next;
      node->next = reversed;
      reversed = node;
      node = next;
    }
    return reversed;
  }

  T pop() {
    std::unique_ptr<detail::Node<T>> node(head_);
    head_ = node->next;
    return std::move(node->value);
  }

  void release() {
    if (shared_) {
      shared_->receiver_alive.store(false, std::memory_order_release);
      // Free what was queued now rather than when the last sender goes.
      detail::Shared<T>::free_list(shared_->stack.exchange(nullptr, std::memory_order_acquire));
    }
    detail::Shared<T>::free_list(head_);
    head_ = nullptr;
    shared_.reset();
  }

  std::shared_ptr<detail::Shared<T>> shared_;
  detail::Node<T>* head_ = nullptr;  // taken from the stack, oldest first
};

// A new channel with one sender and its receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto shared = std::make_shared<detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace vellora::channel
