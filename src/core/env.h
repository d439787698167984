// The environment variables the program itself sets (the VELLORA_ mirrors
// of the settings), and the process environment around them.
//
// Setting a variable from a running program is a data race: libcurl, GTK,
// ALSA and glibc read the process environment with getenv, without any
// lock, on threads of their own, while setenv may move the array under
// them. So the program's own values never go into the process
// environment: `set` and `unset` keep them in a table behind one lock,
// `get` answers from that table before the process environment, and a
// child gets the two together as a `snapshot` built under the lock.
//
//   env::set("VELLORA_LANG", "tr");
//   env::get("VELLORA_LANG");                   // "tr"
//   auto environment = env::snapshot();         // VELLORA_LANG=tr, HOME=…, …
//   execve(path, argv, environment.envp());
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::env {

// The value, or none when the variable is unset.
std::optional<std::string> get(const char* name);

// The value when it is set and valid UTF-8 ("valid Unicode"), else none.
std::optional<std::string> get_text(const char* name);

// Sets the variable for the program and its children. A value holding a NUL
// byte, or a name that is empty or holds '=', cannot be placed in an
// environment: nothing changes and the answer is false.
bool set(const char* name, std::string_view value);

// Unsets the variable for the program and its children.
void unset(const char* name);

// The environment for a child process: the process environment with the
// program's own values in place, as "NAME=value" entries.
class Snapshot {
 public:
  explicit Snapshot(std::vector<std::string> entries);
  Snapshot(Snapshot&&) = default;
  Snapshot& operator=(Snapshot&&) = default;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  const std::vector<std::string>& entries() const { return entries_; }
  // NULL-terminated, for execve and posix_spawn; valid while the snapshot
  // lives. Built beforehand, so a child between fork and exec need not
  // allocate.
  char* const* envp() const { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

Snapshot snapshot();

// Writes the process environment itself, for libraries that read it (a
// test pointing ALSA or GTK elsewhere), and drops the program's own value
// of that name. Only while no other thread can be reading the environment.
void set_process_environment(const char* name, const std::optional<std::string>& value);

}  // namespace vellora::env
