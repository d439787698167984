// The whisper.cpp functions the whisper engine calls, behind one table.
//
// The engine reaches whisper.cpp only through `whisper_api::Api`, so that
// tests can script what a real model cannot produce on demand: a given
// detected language, a failing state, a decoder error code.
// `whisper_api::library()` is the real whisper.cpp.
#pragma once

#include <whisper.h>

namespace vellora::whisper_api {

class Api {
 public:
  virtual ~Api() = default;

  virtual whisper_context* init_from_file_with_params_no_state(const char* path, whisper_context_params params) = 0;
  virtual whisper_state* init_state(whisper_context* ctx) = 0;
  virtual whisper_full_params full_default_params(whisper_sampling_strategy strategy) = 0;
  virtual int full_with_state(whisper_context* ctx, whisper_state* state, whisper_full_params params,
                              const float* samples, int n_samples) = 0;
  virtual int full_n_segments_from_state(whisper_state* state) = 0;
  virtual const char* full_get_segment_text_from_state(whisper_state* state, int segment) = 0;
  virtual int full_lang_id_from_state(whisper_state* state) = 0;
  virtual const char* lang_str(int id) = 0;
  virtual void free_state(whisper_state* state) = 0;
  virtual void free(whisper_context* ctx) = 0;
};

// The real whisper.cpp. The first call loads ggml's CPU back-end for this
// CPU from beside libggml and switches whisper.cpp's log output (model
// details, timings) off: standard error belongs to the system's own lines.
// Without a back-end to load, one line on standard error says so and every
// model load fails.
Api& library();

}  // namespace vellora::whisper_api
