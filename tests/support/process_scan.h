// Looking at processes through /proc: which ones carry an environment entry
// (a private HOME marks everything an application under test started, its
// helpers included, even after they were handed to init), which children
// and threads there are, and how much memory one holds.
//
//   auto left = processes_with_env("HOME=" + home.path().string());
//   long kib = resident_kib(pid);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vellora::testing_support {

struct ProcessInfo {
  pid_t pid = 0;
  std::string name;  // the kernel's short name (comm)
};

// Every process but this one whose environment holds exactly `entry`.
std::vector<ProcessInfo> processes_with_env(const std::string& entry);

// Waits up to `limit` until no such process is left; answers what is left.
std::vector<ProcessInfo> wait_processes_gone(const std::string& entry, std::chrono::milliseconds limit);

// Children of `parent` running `program` (any program: empty); the name is
// compared as the kernel keeps it, cut to 15 bytes.
std::vector<pid_t> children_of(pid_t parent, const std::string& program = {});

// The threads of this process, and those of them with this name, compared
// as the kernel keeps it, cut to 15 bytes.
std::size_t thread_count();
std::vector<pid_t> threads_named(const std::string& name);

// The ids of this process's threads, and those of them that are not among
// `before`: the threads started since and still running. Comparing ids, not
// counts, keeps a library's own thread that ends by itself (WebKit's
// JavaScriptCore has one) or a joined thread the kernel still lists from
// hiding or faking one left behind.
std::vector<pid_t> thread_ids();
std::vector<pid_t> threads_not_in(const std::vector<pid_t>& before);

// Waits up to `limit` until no thread of this process has one of these
// names (see threads_named); whether none is left. Threads of ours are named
// by the time their spawn returns.
bool wait_threads_gone(const std::vector<std::string>& names, std::chrono::milliseconds limit);

// VmRSS of a process in KiB; -1 when it cannot be read.
long resident_kib(pid_t pid);
// Its proportional share (Pss: shared pages divided among their users), in
// KiB; -1 when it cannot be read.
long proportional_kib(pid_t pid);

}  // namespace vellora::testing_support
