#include "engine/whisper_api.h"

#include <ggml.h>

namespace vellora::whisper_api {
namespace {

void discard_log(ggml_log_level, const char*, void*) {}

class Library final : public Api {
 public:
  Library() { whisper_log_set(discard_log, nullptr); }  // also silences ggml

  whisper_context* init_from_file_with_params_no_state(const char* path, whisper_context_params params) override {
    return whisper_init_from_file_with_params_no_state(path, params);
  }
  whisper_state* init_state(whisper_context* ctx) override { return whisper_init_state(ctx); }
  whisper_full_params full_default_params(whisper_sampling_strategy strategy) override {
    return whisper_full_default_params(strategy);
  }
  int full_with_state(whisper_context* ctx, whisper_state* state, whisper_full_params params, const float* samples,
                      int n_samples) override {
    return whisper_full_with_state(ctx, state, params, samples, n_samples);
  }
  int full_n_segments_from_state(whisper_state* state) override { return whisper_full_n_segments_from_state(state); }
  const char* full_get_segment_text_from_state(whisper_state* state, int segment) override {
    return whisper_full_get_segment_text_from_state(state, segment);
  }
  int full_lang_id_from_state(whisper_state* state) override { return whisper_full_lang_id_from_state(state); }
  const char* lang_str(int id) override { return whisper_lang_str(id); }
  void free_state(whisper_state* state) override { whisper_free_state(state); }
  void free(whisper_context* ctx) override { whisper_free(ctx); }
};

}  // namespace

Api& library() {
  static Library instance;
  return instance;
}

}  // namespace vellora::whisper_api
