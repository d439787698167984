// What the dictation tests reach inside the service: its locks (to break
// them, to look into a slot or to set a transcript with a partial) and the
// flag that a session is wanted (to stand for a session without starting
// one).
#pragma once

#include <atomic>
#include <optional>
#include <thread>

#include "shell/dictation.h"

namespace vellora::dictation {

struct ServiceInternals {
  // The newest session's flag; without a session, that of a stand-in that
  // runs no thread (set it to stand for a recording session).
  static std::atomic<bool>& running(DictationService& s) { return s.sessions_->stand_in_running(); }
  static EngineSlot& engine_slot(DictationService& s) { return *s.fields_.engine_slot; }
  static CorrectorSlot& corrector_slot(DictationService& s) { return *s.fields_.corrector_slot; }
  static Locked<TranscriptState>& transcript(DictationService& s) { return *s.fields_.transcript; }
  static auto& session(DictationService& s) { return s.session_; }
};

}  // namespace vellora::dictation
