// What the dictation tests reach inside the service: its locks (to break
// them, to look into a slot or to set a transcript with a partial) and the
// flag that a session is wanted (to stand for a session without starting
// one).
#pragma once

#include <atomic>
#include <filesystem>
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
  // The models the newest session took from the slots (or its start loads);
  // none without a session that has not ended.
  static std::optional<ModelPaths> session_models(DictationService& s) { return s.sessions_->newest_models(); }
  // The files the resident models came from; none for an empty slot.
  static std::optional<std::filesystem::path> engine_source(DictationService& s) {
    auto slot = engine_slot(s).lock();
    return slot->has_value() ? std::optional((*slot)->source) : std::nullopt;
  }
  static std::optional<std::optional<std::filesystem::path>> corrector_source(DictationService& s) {
    auto slot = corrector_slot(s).lock();
    if (!slot->has_value()) return std::nullopt;
    return std::optional<std::optional<std::filesystem::path>>(std::in_place, (*slot)->source);
  }
};

}  // namespace vellora::dictation
