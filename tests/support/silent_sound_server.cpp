/*
 * Binds and listens on a Unix stream socket but never accepts, so clients sit in the listen
 * backlog. poll reports the socket readable while a connection is pending, and closing the
 * descriptor drops every queued client.
 */
#include "support/silent_sound_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vellora::testing_support {

SilentSoundServer::SilentSoundServer(std::filesystem::path path)
    : path_(std::move(path)), fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy stops one byte short of sun_path, so the zero-initialised last byte ends the string.
  path_.native().copy(address.sun_path, sizeof(address.sun_path) - 1);
  bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
           ::listen(fd_, 16) == 0;
}

SilentSoundServer::~SilentSoundServer() { close(); }

bool SilentSoundServer::connected_within(std::chrono::milliseconds limit) const {
  pollfd p{fd_, POLLIN, 0};
  // A negative or failed descriptor answers false without waiting.
  return fd_ >= 0 && ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

void SilentSoundServer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace vellora::testing_support
