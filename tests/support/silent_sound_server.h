// A sound server that takes connections and never answers: a Unix socket
// that listens and never accepts, so every client waits until the socket
// closes (then its connection is reset). ALSA's PulseAudio plugin, pointed
// at it, waits inside the capture library for as long as it is open, as it
// does on a real server that took the connection and went quiet.
//
//   SilentSoundServer server(dir / "native");
//   ... "pcm.mic { type pulse server \"unix:" + server.path() + "\" }" ...
//   server.connected_within(10s);        // a client is waiting on it
//   server.close();                      // the waiting client fails now
#pragma once

#include <chrono>
#include <filesystem>

namespace vellora::testing_support {

class SilentSoundServer {
 public:
  explicit SilentSoundServer(std::filesystem::path path);
  ~SilentSoundServer();
  SilentSoundServer(const SilentSoundServer&) = delete;
  SilentSoundServer& operator=(const SilentSoundServer&) = delete;

  bool bound() const { return bound_; }
  const std::filesystem::path& path() const { return path_; }
  // Whether a client is waiting on it, or comes within `limit`.
  bool connected_within(std::chrono::milliseconds limit) const;
  void close();

 private:
  std::filesystem::path path_;
  int fd_;
  bool bound_ = false;
};

}  // namespace vellora::testing_support
