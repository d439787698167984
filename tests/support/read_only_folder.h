// A folder nobody may write into for the length of a scope: no write
// permission and, for root (whom permissions do not stop), the file system's
// immutable flag as well. `effective()` says whether writes really fail here
// (the flag needs a file system that has it); a test skips when they do not.
#pragma once

#include <filesystem>

namespace vellora::testing_support {

class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::filesystem::path folder);
  ~ReadOnlyFolder();
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  bool effective() const { return effective_; }

 private:
  std::filesystem::path folder_;
  bool immutable_ = false;
  bool effective_ = false;
};

}  // namespace vellora::testing_support
