/*
 * Makes a folder unwritable by clearing its write bits and, when running as root, setting the
 * immutable flag. It then checks the result by trying to create a probe file. The destructor
 * clears the flag before it gives the owner write access back.
 */
#include "support/read_only_folder.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/fd.h"

namespace vellora::testing_support {
namespace {

namespace fs = std::filesystem;

// Sets or clears the immutable flag; false when the file system refuses.
bool set_immutable(const fs::path& folder, bool on) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  // Reads the flags, changes one bit and writes them back, so the folder's other flags stay as
  // they were.
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

bool can_create_in(const fs::path& folder) {
  const fs::path probe = folder / ".write-probe";
  UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return false;
  ::unlink(probe.c_str());
  return true;
}

}  // namespace

ReadOnlyFolder::ReadOnlyFolder(fs::path folder) : folder_(std::move(folder)) {
  std::error_code ec;
  fs::permissions(folder_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove, ec);
  if (::geteuid() == 0) immutable_ = set_immutable(folder_, true);
  effective_ = !can_create_in(folder_);
}

ReadOnlyFolder::~ReadOnlyFolder() {
  // The flag is cleared first, because an immutable folder also refuses the permission change that
  // follows.
  if (immutable_) set_immutable(folder_, false);
  std::error_code ec;
  fs::permissions(folder_, fs::perms::owner_write, fs::perm_options::add, ec);
}

}  // namespace vellora::testing_support
