// Which dictation session is the newest, and what belongs to each one.
//
// Every start gets a ticket of its own, and so does the session it leads
// to: the ticket carries that session's `running` flag. A stop asks one
// ticket's session to end and later looks only at that one; a session's end
// clears only its own flag. So a session still winding down after its stop
// can never switch off the session a later start began, nor keep it from
// seeing a stop; and the stop worker of an earlier press never ends, nor
// empties the models of, a session a later press started.
//
// A start waits until the session before it has ended: never two sessions
// at once, one microphone, each utterance typed once.
//
// It also counts the changes of the chosen models (a selection, a deletion,
// a finished download): each start notes the count its models were read at,
// so that a session whose models were chosen away from meanwhile frees them
// instead of handing them back, and a change can wait for what still uses
// the models of an earlier choice.
//
//   auto ticket = sessions.begin_start();       // none: a session runs or loads
//   sessions.wait_previous(*ticket);            // the stopped one has ended
//   std::lock_guard turn(sessions.turn());      // ... load the models ...
//   sessions.start_running(*ticket, choice);    // then the session thread
//
// The service owns one Sessions; its session threads share it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vellora::dictation {

class Sessions;

// The models a start loads: the speech model and, when correcting, the
// language model.
struct ModelPaths {
  std::filesystem::path speech;
  std::optional<std::filesystem::path> corrector;

  bool operator==(const ModelPaths&) const = default;
};

// One start and the session it leads to.
class SessionTicket {
 public:
  // The session's own `running`: set once its start has loaded the models
  // (unless a stop came first), cleared by a stop or by the session's end.
  // The session reads it.
  const std::shared_ptr<std::atomic<bool>>& running() const { return running_; }

 private:
  friend class Sessions;

  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  // Guarded by the Sessions' lock.
  std::shared_ptr<SessionTicket> previous_;  // the session before it, until it has ended
  bool stop_asked_ = false;
  bool started_ = false;       // its session thread was started
  bool models_taken_ = false;  // its session thread took the models from the slots
  bool ended_ = false;         // its session thread is over, or its start failed
  std::thread::id thread_;
  ModelPaths models_;         // what its start loads, once it loads
  std::uint64_t choice_ = 0;  // the count of model changes its models were read at
};

// Who a stop is for: the newest session (or start) when it was asked for.
struct StopRequest {
  std::shared_ptr<SessionTicket> ticket;  // none when there was none
};

class Sessions {
 public:
  // Whether the newest session runs: started and not asked to stop.
  bool running() const;

  // A start begins and becomes the newest. None when a session runs, or
  // when another start is still loading or handing its models over: the
  // caller then does nothing.
  std::shared_ptr<SessionTicket> begin_start();
  // Waits until the session before the ticket's, which was stopped, has
  // ended: at most its flush. Whether there was anything to wait for.
  bool wait_previous(SessionTicket& ticket);
  // The start loads these models (read at that count of changes).
  void loading(SessionTicket& ticket, const ModelPaths& models);
  // The start has loaded its models, read at `choice`, and is about to
  // start the session thread: its `running` is set, unless a stop came
  // while it loaded.
  void start_running(SessionTicket& ticket, std::uint64_t choice);
  // First thing on the session thread.
  void entered(SessionTicket& ticket);
  // The session thread holds the models (or found none): a new start may
  // load its own from here on. They came from these files.
  void models_taken(SessionTicket& ticket, const ModelPaths& taken);
  // The session thread's end, in two steps around its last "idle": clears
  // its `running` and answers whether it is still the newest (whether its
  // "idle" is the state to show); then marks it ended. A failed start only
  // needs the second.
  bool finishing(SessionTicket& ticket);
  void ended(SessionTicket& ticket);

  // Asks the newest session to end: it leaves its loop at its next look. A
  // start still loading then ends its session before it begins.
  StopRequest request_stop();
  // Waits until the stopped session has ended, or its start (still loading
  // when the stop came) has failed. Not on that session's own thread.
  void wait_ended(const StopRequest& request);

  // What a stop may still do once its session has ended.
  enum class Cleanup {
    All,          // release the models, empty the partial, say "idle"
    PartialOnly,  // a later start waits to load: leave it the models and the state
    Nothing,      // a later session runs: everything is its own
  };
  Cleanup cleanup_after(const StopRequest& request) const;

  // Whether a start is loading or handing its models to its session: the
  // slots are its own meanwhile.
  bool start_holds_slots() const;

  // ---- the chosen models ----

  // How many times the chosen models changed. Read it before reading what
  // is chosen.
  std::uint64_t choice() const;
  // The chosen models changed (and are saved): whatever was read before is
  // no longer what is wanted.
  void models_changed();
  // Whether the ticket's models are still the chosen ones.
  bool wanted(const SessionTicket& ticket) const;
  // Whether a start or a session that has not ended loads or holds the file.
  bool holds_model(const std::filesystem::path& model) const;

  // Asks the newest session to end when it records with models read before
  // `choice`; none when there is no such session.
  StopRequest request_stop_if_outdated(std::uint64_t choice);
  // Waits until no session that was asked to stop (or ended by itself) is
  // still winding down: at most its flush.
  void wait_wound_down();
  // What a change of the models made at `choice` may do now, with the turn
  // held.
  enum class Change {
    Now,    // nothing loads, records or winds down: the slots are free
    Later,  // a session still winds down, or one with older models records
            // (and is to be stopped): look again
    Never,  // a start or a session with the models chosen since has them
  };
  Change change_at(std::uint64_t choice, bool stop_outdated) const;
  // Whether the newest start loads or its session runs.
  bool busy() const;

  // Taken by a start while it loads and hands over, by a stop while it
  // releases the models, and by a change of the models while it releases
  // or loads them, so that none sees another half done.
  std::mutex& turn() { return turn_; }

  // For tests: a session that runs without a thread (its flag is theirs).
  std::atomic<bool>& stand_in_running();

 private:
  friend struct ServiceInternals;  // tests look at the newest ticket's models

  // The models of the newest start or session that has not ended.
  std::optional<ModelPaths> newest_models() const {
    std::lock_guard lock(mutex_);
    if (!newest_ || newest_->ended_) return std::nullopt;
    return newest_->models_;
  }

  static bool holds_slots(const SessionTicket& t) { return !t.models_taken_ && !t.ended_; }
  static bool busy(const SessionTicket& t) { return t.running_->load() || holds_slots(t); }
  static bool winds_down(const SessionTicket& t) { return t.started_ && !t.running_->load(); }

  mutable std::mutex mutex_;
  std::condition_variable ended_cv_;
  std::shared_ptr<SessionTicket> newest_;
  // The tickets begun and not yet ended, oldest first.
  std::vector<std::shared_ptr<SessionTicket>> live_;
  std::uint64_t choice_ = 0;
  std::mutex turn_;
};

}  // namespace vellora::dictation
