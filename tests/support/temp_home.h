// A temporary folder used as HOME for the length of a test, so that the
// settings, the log and the login item go there instead of the real home.
// XDG_CONFIG_HOME is unset meanwhile, so that the desktop's autostart entry
// goes to HOME/.config too.
#pragma once

#include <filesystem>

#include "support/scoped_env.h"

namespace vellora::testing_support {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  ScopedEnv home_env_;
  ScopedEnv config_env_;
};

// A fresh temporary folder, removed with its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vellora::testing_support
