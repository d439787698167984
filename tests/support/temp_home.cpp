/*
 * Makes unique folders under the system temporary directory with mkdtemp and deletes them with
 * their contents on destruction. TempHome also points HOME at its folder and unsets
 * XDG_CONFIG_HOME through ScopedEnv members. Those members are destroyed after the destructor
 * body, so both variables are restored only after the folder is gone.
 */
#include "support/temp_home.h"

#include <cstdlib>
#include <stdexcept>

namespace vellora::testing_support {
namespace {

namespace fs = std::filesystem;

fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "vellora-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the buffer itself, so pattern becomes the created path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Folders made read-only by a test must not stop the clean-up.
void remove_tree(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(root, ec);
}

}  // namespace

TempDir::TempDir() : path_(make_temp_dir()) {}
TempDir::~TempDir() { remove_tree(path_); }

TempHome::TempHome()
    : path_(make_temp_dir()), home_env_("HOME", path_.string()), config_env_("XDG_CONFIG_HOME", std::nullopt) {}
TempHome::~TempHome() { remove_tree(path_); }

}  // namespace vellora::testing_support
