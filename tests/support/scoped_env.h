// Sets (or, with none, removes) an environment variable for the length of a
// scope and puts the old value back afterwards. It is the process
// environment that changes, as libraries (GTK, ALSA, libcurl) read it too;
// the writes go through env's lock, so the code under test's own readers
// see them whole.
#pragma once

#include <optional>
#include <string>

#include "core/env.h"

namespace vellora::testing_support {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)), previous_(env::get(name_.c_str())) {
    set(value);
  }
  ~ScopedEnv() { set(previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) { env::set_process_environment(name_.c_str(), value); }

  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace vellora::testing_support
