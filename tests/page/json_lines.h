// The page harness and its tests talk in JSON objects, one per line.
#pragma once

#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

namespace vellora::testing_support {

// Writes the object and a line break; gives up quietly when the other side
// has gone.
inline void write_json_line(int fd, const nlohmann::json& line) {
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace vellora::testing_support
