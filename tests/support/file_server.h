// A loopback HTTP server for download tests, on a free port of 127.0.0.1,
// run on threads of the test's own process (cpp-httplib).
//
//   testing_support::FileServer server;
//   server.serve("/m/model.bin", {.body = bytes});                    // Range honoured (206)
//   server.serve("/m/plain.bin", {.body = bytes, .ranges = false});   // always 200, whole body
//   server.serve("/m/cut.bin", {.body = bytes, .cut_after = 1000});   // announces all, sends 1000
//   server.fail("/manifest.json", 404);
//   server.redirect("/old", "/m/model.bin");
//   hosts::override_for_testing(server.base(), server.base());
//
// A held file stops sending at a byte offset until release() is called, so a
// test can act while a download is under way, or see what a client does
// with a connection that goes silent.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
class DataSink;
}

namespace vellora::testing_support {

class FileServer {
 public:
  struct File {
    // The content: `body`, or, when `path` is set, that file read piece by
    // piece (large files never sit in memory).
    std::string body{};
    std::filesystem::path path{};
    // Answer "Range: bytes=N-" with 206 and the rest of the file; without,
    // ignore the header and send everything with 200.
    bool ranges = true;
    // Announce the whole length but close the connection after this many
    // bytes of the file (counted from its start).
    std::optional<std::uint64_t> cut_after{};
    // Stop sending at this byte offset of the file until release().
    std::optional<std::uint64_t> hold_at{};
    // Send the body in pieces of at most this many bytes.
    std::size_t piece = 64 * 1024;
    // Chunked transfer encoding: no "Content-Length" and no ranges.
    bool chunked = false;
  };

  struct Seen {
    std::string path;
    std::optional<std::string> range;  // the "Range" header, when sent
  };

  FileServer();
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  // "http://127.0.0.1:PORT" (no trailing slash).
  std::string base() const;
  std::string url(std::string_view path) const { return base() + std::string(path); }

  void serve(std::string path, File file);
  // Answers `status` with a short text body.
  void fail(std::string path, int status);
  // Answers 302 with Location `to`.
  void redirect(std::string from, std::string to);
  // Forgets what a path answers (it then gets 404).
  void remove(const std::string& path);

  // Lets every held file go on.
  void release();

  // Every request received, in order.
  std::vector<Seen> requests() const;
  std::vector<Seen> requests_for(std::string_view path) const;
  // Bytes of the files' bodies handed to the connections for `path` so far.
  std::uint64_t bytes_sent(std::string_view path) const;

 private:
  struct Route {
    enum class Kind { File, Status, Redirect } kind = Kind::Status;
    std::shared_ptr<const File> file;
    int status = 404;
    std::string location;
  };

  std::optional<Route> route(const std::string& path) const;
  void wait_until_released();
  // Sends the next piece of `file` from `offset`, at most `length` bytes.
  bool send_piece(const std::string& path, const File& file, std::uint64_t offset, std::uint64_t length,
                  httplib::DataSink& sink);

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::map<std::string, Route, std::less<>> routes_;
  std::vector<Seen> seen_;
  std::map<std::string, std::uint64_t, std::less<>> sent_;
};

}  // namespace vellora::testing_support
