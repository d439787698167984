// A value behind a mutex that remembers when a holder failed fatally.
//
// When a panic (or any exception) unwinds through a Guard, the lock is marked
// broken and stays broken for the rest of the run. Later users still acquire
// it and can see the mark; each caller decides what a broken lock means for
// its operation (fail with "kilit", skip the value, answer a default, …).
//
//   Locked<std::optional<Engine>> slot;
//   auto guard = slot.lock();
//   if (guard.broken()) return fail("kilit");
//   guard->emplace(...);
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace vellora {

template <class T>
class Locked {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    ~Guard() {
      if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->broken_.store(true);
      }
    }

    // The mark as it was when this guard acquired the lock.
    bool broken() const { return broken_; }

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

    // Releases the lock before the guard goes out of scope.
    void unlock() {
      if (lock_.owns_lock()) lock_.unlock();
    }

   private:
    friend class Locked;
    Guard(Locked* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner),
          lock_(std::move(lock)),
          exceptions_at_entry_(std::uncaught_exceptions()),
          broken_(owner->broken_.load()) {}

    Locked* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
    bool broken_;
  };

  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Waits for the lock.
  Guard lock() { return Guard(this, std::unique_lock<std::mutex>(mutex_)); }

  // Answers none at once when another thread holds the lock.
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Guard(this, std::move(lock));
  }

  bool broken() const { return broken_.load(); }

  // Marks the lock broken by hand (a fatal failure that did not unwind, tests).
  void mark_broken() { broken_.store(true); }

 private:
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_{};
};

}  // namespace vellora
