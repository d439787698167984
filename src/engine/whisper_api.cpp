#include "engine/whisper_api.h"

#include <dlfcn.h>
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include <fmt/format.h>

namespace vellora::whisper_api {
namespace {

void discard_log(ggml_log_level, const char*, void*) {}

// libggml sets a terminate handler of its own as it loads, one that runs
// gdb on the dying process and prints its backtrace on standard output.
// Fatal errors end as the C++ runtime ends them, after the panic hook.
const bool kRuntimeTerminateHandler = [] {
  std::set_terminate(__gnu_cxx::__verbose_terminate_handler);
  return true;
}();

// The folder libggml was loaded from: its CPU back-ends lie beside it,
// however the program was started.
std::string ggml_folder() {
  void* function = ::dlsym(RTLD_DEFAULT, "ggml_backend_load_all_from_path");
  Dl_info info{};
  if (function == nullptr || ::dladdr(function, &info) == 0 || info.dli_fname == nullptr) return {};
  return std::filesystem::path(info.dli_fname).parent_path().string();
}

// Loads the CPU back-end built for the best instruction set this CPU runs.
// False when there is none to load (the libraries are missing).
bool load_cpu_backend() {
  const std::string folder = ggml_folder();
  ggml_backend_load_all_from_path(folder.empty() ? nullptr : folder.c_str());
  if (ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) != nullptr) return true;
  fmt::print(stderr, "[whisper] {} klasöründe ggml CPU arka ucu (libggml-cpu-*.so) bulunamadı\n",
             folder.empty() ? "programın" : folder);
  return false;
}

class Library final : public Api {
 public:
  Library() {
    whisper_log_set(discard_log, nullptr);  // also silences ggml
    has_cpu_backend_ = load_cpu_backend();
  }

  whisper_context* init_from_file_with_params_no_state(const char* path, whisper_context_params params) override {
    // Without a back-end whisper.cpp would crash instead of failing.
    if (!has_cpu_backend_) return nullptr;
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

 private:
  bool has_cpu_backend_ = false;
};

}  // namespace

Api& library() {
  static Library instance;
  return instance;
}

}  // namespace vellora::whisper_api
