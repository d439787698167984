// Keeps the capture libraries' chatter off standard error.
//
// PortAudio prints its internal failures ("Expression '…' failed in '…'")
// to stderr and offers no way to turn that off; ALSA and JACK print more
// while PortAudio looks for devices. While a StderrFilter lives, the
// process's `stderr` stream writes into a memory file instead; when it ends,
// what was captured goes on to the real standard error without the
// libraries' lines. Lines that other threads print meanwhile are kept, only
// delayed. File descriptor 2 itself is left alone, so child processes
// started meanwhile keep the real standard error.
//
// Filters do not nest; one at a time holds the process-wide slot.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace vellora::vellora_audio {

class StderrFilter {
 public:
  StderrFilter();
  ~StderrFilter();
  StderrFilter(const StderrFilter&) = delete;
  StderrFilter& operator=(const StderrFilter&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
  std::FILE* real_ = nullptr;  // null when capturing could not start
};

// Whether a line (without its newline) is one of the capture libraries' own.
bool is_library_chatter(std::string_view line);

// `text` without its chatter lines.
std::string without_library_chatter(std::string_view text);

}  // namespace vellora::vellora_audio
