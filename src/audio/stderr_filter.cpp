#include "audio/stderr_filter.h"

#include <sys/mman.h>
#include <unistd.h>

namespace vellora::vellora_audio {
namespace {

// One memory file for the whole run, never closed: a thread that picked up
// `stderr` just before it was switched back may still write to it, and must
// not find it gone.
struct CaptureFile {
  std::FILE* file = nullptr;
  int fd = -1;
};

CaptureFile& capture_file() {
  static CaptureFile capture = [] {
    CaptureFile c;
    const int fd = ::memfd_create("vellora-stderr", MFD_CLOEXEC);
    if (fd < 0) return c;
    c.file = ::fdopen(fd, "w+");
    if (c.file == nullptr) {
      ::close(fd);
      return c;
    }
    c.fd = fd;
    return c;
  }();
  return capture;
}

std::mutex& slot_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string take_captured(const CaptureFile& capture) {
  std::fflush(capture.file);
  std::string text;
  char buffer[4096];
  off_t offset = 0;
  for (;;) {
    const ssize_t got = ::pread(capture.fd, buffer, sizeof buffer, offset);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
  if (::ftruncate(capture.fd, 0) == 0) std::fseek(capture.file, 0, SEEK_SET);
  return text;
}

}  // namespace

StderrFilter::StderrFilter() : lock_(slot_mutex()) {
  const CaptureFile& capture = capture_file();
  if (capture.file == nullptr) return;
  real_ = stderr;
  std::fflush(real_);
  stderr = capture.file;
}

StderrFilter::~StderrFilter() {
  if (real_ == nullptr) return;
  stderr = real_;
  const std::string kept = without_library_chatter(take_captured(capture_file()));
  if (!kept.empty()) {
    std::fwrite(kept.data(), 1, kept.size(), real_);
    std::fflush(real_);
  }
}

bool is_library_chatter(std::string_view line) {
  // PortAudio's failed internal checks.
  if (line.starts_with("Expression '") && line.find("' failed in '") != std::string_view::npos) return true;
  // ALSA's configuration and plug-in complaints.
  if (line.starts_with("ALSA lib ")) return true;
  // JACK, when no JACK server runs.
  for (std::string_view jack : {"Cannot connect to server ", "jack server is not running", "JackShmReadWritePtr::"}) {
    if (line.starts_with(jack)) return true;
  }
  return false;
}

std::string without_library_chatter(std::string_view text) {
  std::string kept;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t len = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(0, len);
    if (!is_library_chatter(line.substr(0, end == std::string_view::npos ? len : end))) kept.append(line);
    text.remove_prefix(len);
  }
  return kept;
}

}  // namespace vellora::vellora_audio
