// What update tests need from the maker's side: a Minisign key pair made for
// the test, signatures in the .minisig format, tar.gz packages and a
// loopback server for the release document and the packages.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace vellora::testing_support {

class SigningKey {
 public:
  SigningKey();  // a fresh random key pair and key id

  std::array<unsigned char, 8> key_id{};

  // The two-line public-key file, and its Base64 form as the updater is configured.
  std::string public_key_file() const;
  std::string pubkey_base64() const;

  // The .minisig text for `data`: prehashed ("ED") or the legacy "Ed" form.
  std::string sign(std::string_view data, bool prehashed = true,
                   std::string_view trusted_comment = "timestamp:1700000000\tfile:vellora.tar.gz\thashed") const;
  // Base64 of sign(data), as the release document carries it.
  std::string signature_base64(std::string_view data) const;

 private:
  std::array<unsigned char, 32> public_key_{};
  std::array<unsigned char, 64> secret_key_{};
};

std::string base64(std::string_view bytes);

struct ArchiveEntry {
  enum class Kind { File, Directory, Symlink };
  std::string path;
  std::string content;  // a symlink's target for Kind::Symlink
  unsigned mode = 0755;
  Kind kind = Kind::File;
};

inline ArchiveEntry file_entry(std::string path, std::string content, unsigned mode = 0755) {
  return {std::move(path), std::move(content), mode, ArchiveEntry::Kind::File};
}
inline ArchiveEntry directory_entry(std::string path) {
  return {std::move(path), {}, 0755, ArchiveEntry::Kind::Directory};
}
inline ArchiveEntry symlink_entry(std::string path, std::string target) {
  return {std::move(path), std::move(target), 0777, ArchiveEntry::Kind::Symlink};
}

// A gzip-compressed tar archive of the entries, in order.
std::string make_tar_gz(const std::vector<ArchiveEntry>& entries);

// A cpp-httplib server on a free loopback port answering fixed routes; any
// other path gets 404.
class UpdateServer {
 public:
  struct Route {
    int status = 200;
    std::string body;
    std::string content_type = "application/octet-stream";
    bool chunked = false;   // no Content-Length: chunked transfer encoding
    std::size_t piece = 0;  // write the body in pieces of this size (0: at once)

    static Route answer(int status, std::string body = {}, std::string content_type = "application/octet-stream") {
      Route r;
      r.status = status;
      r.body = std::move(body);
      r.content_type = std::move(content_type);
      return r;
    }
  };

  UpdateServer();
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  void set(const std::string& path, Route route);
  // "http://127.0.0.1:<port>" and that with a path.
  std::string base() const;
  std::string url(std::string_view path) const;
  int hits(const std::string& path) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
};

}  // namespace vellora::testing_support
