// Sets (or, with none, removes) an environment variable for the length of a
// scope and puts the old value back afterwards. Writes go through env's lock,
// as the code under test reads the environment from its own threads.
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
  void set(const std::optional<std::string>& value) {
    if (value) {
      env::set(name_.c_str(), *value);
    } else {
      env::unset(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace vellora::testing_support
