/*
 * Keeps the newest ticket, the tickets not yet ended, and the count of model changes, all under
 * one mutex, and answers each query from that shared state. A start calls begin_start,
 * wait_previous, loading and start_running; its session thread then calls entered, models_taken,
 * finishing and ended, and ended wakes every waiter on ended_cv_. A stop marks the newest ticket
 * and later waits on, or decides its cleanup by, that ticket alone. A model change bumps choice_,
 * and each ticket's noted choice_ is compared against it.
 */
#include "shell/dictation_sessions.h"

#include <algorithm>

namespace vellora::dictation {

bool Sessions::running() const {
  std::lock_guard lock(mutex_);
  return newest_ && newest_->running_->load();
}

std::shared_ptr<SessionTicket> Sessions::begin_start() {
  std::lock_guard lock(mutex_);
  // A newest ticket that runs or still holds the slots refuses the start. An ended or handed-over
  // one lets it through and becomes previous_, so the new start can wait for it.
  if (newest_ && busy(*newest_)) return nullptr;
  auto ticket = std::make_shared<SessionTicket>();
  ticket->previous_ = std::move(newest_);
  newest_ = ticket;
  live_.push_back(ticket);
  return ticket;
}

bool Sessions::wait_previous(SessionTicket& ticket) {
  std::unique_lock lock(mutex_);
  const std::shared_ptr<SessionTicket> previous = std::move(ticket.previous_);
  if (!previous || !previous->started_ || previous->ended_) return false;
  ended_cv_.wait(lock, [&] { return previous->ended_; });
  return true;
}

void Sessions::loading(SessionTicket& ticket, const ModelPaths& models) {
  std::lock_guard lock(mutex_);
  ticket.models_ = models;
}

void Sessions::start_running(SessionTicket& ticket, std::uint64_t choice) {
  std::lock_guard lock(mutex_);
  ticket.choice_ = choice;
  ticket.started_ = true;
  // A stop that came while the start loaded leaves running_ false, so the session thread leaves
  // its loop at its first look.
  ticket.running_->store(!ticket.stop_asked_);
}

void Sessions::entered(SessionTicket& ticket) {
  std::lock_guard lock(mutex_);
  ticket.thread_ = std::this_thread::get_id();
}

void Sessions::models_taken(SessionTicket& ticket, const ModelPaths& taken) {
  std::lock_guard lock(mutex_);
  ticket.models_taken_ = true;
  ticket.models_ = taken;
}

bool Sessions::finishing(SessionTicket& ticket) {
  std::lock_guard lock(mutex_);
  ticket.running_->store(false);
  // From here on holds_slots is false, even for a session that never reached models_taken.
  ticket.models_taken_ = true;  // whatever it had is handed back or freed by now
  // Compared by address: a later begin_start has replaced newest_, and this session's "idle" would
  // cover the newer state.
  return newest_.get() == &ticket;
}

void Sessions::ended(SessionTicket& ticket) {
  {
    std::lock_guard lock(mutex_);
    ticket.running_->store(false);
    ticket.ended_ = true;
    // Leaving live_ takes the ticket out of holds_model, wait_wound_down and change_at.
    std::erase_if(live_, [&](const auto& t) { return t.get() == &ticket; });
  }
  ended_cv_.notify_all();
}

StopRequest Sessions::request_stop() {
  std::lock_guard lock(mutex_);
  if (newest_) {
    newest_->stop_asked_ = true;
    // stop_asked_ covers a start that has not reached start_running yet; clearing running_ reaches
    // a session already in its loop.
    newest_->running_->store(false);
  }
  return StopRequest{newest_};
}

void Sessions::wait_ended(const StopRequest& request) {
  const std::shared_ptr<SessionTicket>& ticket = request.ticket;
  if (!ticket) return;
  std::unique_lock lock(mutex_);
  // A stand-in has neither a start nor a thread to wait for; the session
  // thread cannot wait for itself.
  const bool has_end = ticket->started_ || !ticket->models_taken_;
  if (!has_end || ticket->thread_ == std::this_thread::get_id()) return;
  ended_cv_.wait(lock, [&] { return ticket->ended_; });
}

Sessions::Cleanup Sessions::cleanup_after(const StopRequest& request) const {
  std::lock_guard lock(mutex_);
  // All when the stop's own ticket is still the newest, or the newest has ended. PartialOnly when
  // a later start holds the slots but has no thread yet.
  if (!newest_ || newest_ == request.ticket || newest_->ended_) return Cleanup::All;
  return holds_slots(*newest_) && !newest_->started_ ? Cleanup::PartialOnly : Cleanup::Nothing;
}

bool Sessions::start_holds_slots() const {
  std::lock_guard lock(mutex_);
  return newest_ && holds_slots(*newest_);
}

bool Sessions::busy() const {
  std::lock_guard lock(mutex_);
  return newest_ && busy(*newest_);
}

std::uint64_t Sessions::choice() const {
  std::lock_guard lock(mutex_);
  return choice_;
}

void Sessions::models_changed() {
  std::lock_guard lock(mutex_);
  ++choice_;
}

bool Sessions::wanted(const SessionTicket& ticket) const {
  std::lock_guard lock(mutex_);
  return ticket.choice_ == choice_;
}

bool Sessions::holds_model(const std::filesystem::path& model) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(live_, [&](const auto& t) {
    return t->models_.speech == model || t->models_.corrector == model;
  });
}

StopRequest Sessions::request_stop_if_outdated(std::uint64_t choice) {
  std::lock_guard lock(mutex_);
  // Only a running session whose models were read strictly before `choice`: read at 3 and changed
  // at 4 stops; read at 4 does not.
  if (!newest_ || !newest_->running_->load() || newest_->choice_ >= choice) return {};
  newest_->stop_asked_ = true;
  newest_->running_->store(false);
  return StopRequest{newest_};
}

void Sessions::wait_wound_down() {
  std::unique_lock lock(mutex_);
  // A ticket winds down once it has started and its running_ is cleared, until ended() removes it
  // from live_.
  ended_cv_.wait(lock, [&] { return std::ranges::none_of(live_, [](const auto& t) { return winds_down(*t); }); });
}

Sessions::Change Sessions::change_at(std::uint64_t choice, bool stop_outdated) const {
  std::lock_guard lock(mutex_);
  if (std::ranges::any_of(live_, [](const auto& t) { return winds_down(*t); })) return Change::Later;
  if (!newest_ || newest_->ended_) return Change::Now;
  // A running session with older models blocks the change: Later when the caller will stop it,
  // Never when it will not.
  if (newest_->running_->load() && newest_->choice_ < choice) return stop_outdated ? Change::Later : Change::Never;
  return busy(*newest_) ? Change::Never : Change::Now;
}

std::atomic<bool>& Sessions::stand_in_running() {
  std::lock_guard lock(mutex_);
  if (!newest_ || newest_->ended_) {
    newest_ = std::make_shared<SessionTicket>();
    newest_->models_taken_ = true;
  }
  return *newest_->running_;
}

}  // namespace vellora::dictation
