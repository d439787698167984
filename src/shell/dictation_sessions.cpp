#include "shell/dictation_sessions.h"

namespace vellora::dictation {

bool Sessions::running() const {
  std::lock_guard lock(mutex_);
  return newest_ && newest_->running_->load();
}

std::shared_ptr<SessionTicket> Sessions::begin_start() {
  std::lock_guard lock(mutex_);
  if (newest_ && busy(*newest_)) return nullptr;
  auto ticket = std::make_shared<SessionTicket>();
  ticket->previous_ = std::move(newest_);
  newest_ = ticket;
  return ticket;
}

bool Sessions::wait_previous(SessionTicket& ticket) {
  std::unique_lock lock(mutex_);
  const std::shared_ptr<SessionTicket> previous = std::move(ticket.previous_);
  if (!previous || !previous->started_ || previous->ended_) return false;
  ended_cv_.wait(lock, [&] { return previous->ended_; });
  return true;
}

void Sessions::start_running(SessionTicket& ticket) {
  std::lock_guard lock(mutex_);
  ticket.started_ = true;
  ticket.running_->store(!ticket.stop_asked_);
}

void Sessions::entered(SessionTicket& ticket) {
  std::lock_guard lock(mutex_);
  ticket.thread_ = std::this_thread::get_id();
}

void Sessions::models_taken(SessionTicket& ticket) {
  std::lock_guard lock(mutex_);
  ticket.models_taken_ = true;
}

bool Sessions::finishing(SessionTicket& ticket) {
  std::lock_guard lock(mutex_);
  ticket.running_->store(false);
  ticket.models_taken_ = true;  // whatever it had is handed back or freed by now
  return newest_.get() == &ticket;
}

void Sessions::ended(SessionTicket& ticket) {
  {
    std::lock_guard lock(mutex_);
    ticket.running_->store(false);
    ticket.ended_ = true;
  }
  ended_cv_.notify_all();
}

StopRequest Sessions::request_stop() {
  std::lock_guard lock(mutex_);
  if (newest_) {
    newest_->stop_asked_ = true;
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

std::atomic<bool>& Sessions::stand_in_running() {
  std::lock_guard lock(mutex_);
  if (!newest_ || newest_->ended_) {
    newest_ = std::make_shared<SessionTicket>();
    newest_->models_taken_ = true;
  }
  return *newest_->running_;
}

}  // namespace vellora::dictation
