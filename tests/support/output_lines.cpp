/*
 * Splits a child's piped output into lines. read_more does one bounded poll and read, and
 * wait_for, lines and all_lines build their waits on it over a shared line list and closed flag.
 * first_line waits for a child's first line of output.
 */
#include "support/output_lines.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace vellora::testing_support {

// On end of file, or on a read error other than EINTR or EAGAIN, the reader is closed for good and
// an unterminated tail becomes the last line: "ab\ncd" followed by end of file gives "ab" and
// "cd".
bool OutputLines::read_more(std::chrono::milliseconds limit) {
  if (closed_ || fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(limit.count()));
  if (r <= 0) return false;
  char buffer[4096];
  ssize_t n = ::read(fd_, buffer, sizeof buffer);
  if (n <= 0) {
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) closed_ = true;
    if (closed_ && !partial_.empty()) {
      lines_.push_back(partial_);
      partial_.clear();
    }
    return false;
  }
  partial_.append(buffer, static_cast<std::size_t>(n));
  std::size_t nl;
  // Complete lines move to lines_; text after the last newline stays in partial_ for the next
  // read.
  while ((nl = partial_.find('\n')) != std::string::npos) {
    lines_.push_back(partial_.substr(0, nl));
    partial_.erase(0, nl + 1);
  }
  return true;
}

std::optional<std::string> OutputLines::wait_for(std::string_view needle, std::chrono::milliseconds limit,
                                                 std::size_t from) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t checked = from;
  while (true) {
    // `checked` carries over between rounds, so each line is searched once.
    for (; checked < lines_.size(); ++checked) {
      if (lines_[checked].find(needle) != std::string::npos) return lines_[checked];
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || closed_) {
      if (closed_ && checked >= lines_.size()) return std::nullopt;
      if (left.count() <= 0) return std::nullopt;
    }
    // Reads in slices of at most 100 ms, so the deadline is kept.
    read_more(std::min(left, std::chrono::milliseconds(100)));
  }
}

std::vector<std::string> OutputLines::lines() {
  while (read_more(std::chrono::milliseconds(0))) {
  }
  return lines_;
}

std::optional<std::vector<std::string>> OutputLines::all_lines(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!closed_ && std::chrono::steady_clock::now() < deadline) read_more(std::chrono::milliseconds(100));
  if (!closed_) return std::nullopt;
  return lines_;
}

Result<std::string> first_line(process::Child& child, std::chrono::milliseconds limit) {
  // A fresh reader is made for each call; it reads without waiting and checks every 20 ms whether
  // the child has ended.
  OutputLines out(child.stdout_fd());
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto lines = out.lines();
    if (!lines.empty()) return lines.front();
    auto ended = child.try_wait();
    if (ended && *ended) return fail("it ended: " + (*ended)->describe());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fail("no answer within the time limit");
}

}  // namespace vellora::testing_support
