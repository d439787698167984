/*
 * Runs an HTTP server on a loopback port with a listener thread, answering each GET from a route
 * table keyed by path that serve, fail, redirect and remove change under one mutex. Each request
 * is logged and its route copied out. A file is then answered through a content provider that
 * calls send_piece, which applies the file's cut, hold and piece-size limits and counts the bytes
 * sent per path. release() wakes held sends and stays in effect.
 */
#include "support/file_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <httplib.h>

namespace vellora::testing_support {
namespace {

// cpp-httplib answers a "Range" request itself (206 and a slice of the
// body) whatever the handler wants; forgetting the parsed ranges makes it
// send the whole answer as given. The request object is the server's own,
// non-const one, handed to the handler by const reference.
void ignore_ranges(const httplib::Request& req) { const_cast<httplib::Request&>(req).ranges.clear(); }

// The length announced for a file: the body's size, or the size on disk when a path is set.
std::uint64_t content_size(const FileServer::File& file) {
  if (file.path.empty()) return file.body.size();
  return std::filesystem::file_size(file.path);
}

}  // namespace

FileServer::FileServer() : server_(std::make_unique<httplib::Server>()) {
  server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    {
      // Requests are logged before routing, so requests for unknown paths also appear in
      // requests().
      std::lock_guard lock(mutex_);
      Seen seen{req.path, std::nullopt};
      if (req.has_header("Range")) seen.range = req.get_header_value("Range");
      seen_.push_back(std::move(seen));
    }
    // route() returns a copy taken under the lock, so the handler runs unlocked while tests change
    // routes.
    auto found = route(req.path);
    if (!found || found->kind != Route::Kind::File) {
      ignore_ranges(req);
      if (found && found->kind == Route::Kind::Redirect) {
        res.set_redirect(found->location);
      } else {
        res.status = found ? found->status : 404;
        res.set_content("status " + std::to_string(res.status), "text/plain");
      }
      return;
    }

    // Holding the shared pointer keeps this File alive for the whole answer, even if serve()
    // replaces the route meanwhile.
    const std::shared_ptr<const File> file = found->file;
    const std::uint64_t size = content_size(*file);
    if (file->chunked) {
      ignore_ranges(req);
      res.set_chunked_content_provider("application/octet-stream",
                                       [this, path = req.path, file, size](size_t offset, httplib::DataSink& sink) {
                                         // A chunked provider is called with growing offsets; once
                                         // the offset reaches the size, the stream is ended.
                                         if (offset >= size) {
                                           sink.done();
                                           return true;
                                         }
                                         return send_piece(path, *file, offset, size - offset, sink);
                                       });
      return;
    }
    if (!file->ranges) {
      ignore_ranges(req);
    } else if (req.ranges.size() == 1 && req.ranges[0].first >= 0 &&
               static_cast<std::uint64_t>(req.ranges[0].first) >= size) {
      ignore_ranges(req);
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      res.set_content("range not satisfiable", "text/plain");
      return;
    }

    res.set_content_provider(size, "application/octet-stream",
                             [this, path = req.path, file](size_t offset, size_t length, httplib::DataSink& sink) {
                               return send_piece(path, *file, offset, length, sink);
                             });
  });

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the file server found no free loopback port");
  // The port is bound before the thread starts, so it is known when the constructor returns; the
  // loop that follows waits until the listener is up, so a first request is not refused.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FileServer::~FileServer() {
  // Releasing first wakes any handler blocked at a hold, so stop() and join() are not left waiting
  // on it.
  release();
  server_->stop();
  thread_.join();
}

std::string FileServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FileServer::serve(std::string path, File file) {
  std::lock_guard lock(mutex_);
  Route r;
  r.kind = Route::Kind::File;
  r.file = std::make_shared<const File>(std::move(file));
  // Serving a path again replaces its earlier route.
  routes_.insert_or_assign(std::move(path), std::move(r));
}

void FileServer::fail(std::string path, int status) {
  std::lock_guard lock(mutex_);
  Route r;
  r.kind = Route::Kind::Status;
  r.status = status;
  routes_.insert_or_assign(std::move(path), std::move(r));
}

void FileServer::redirect(std::string from, std::string to) {
  std::lock_guard lock(mutex_);
  Route r;
  r.kind = Route::Kind::Redirect;
  r.location = std::move(to);
  routes_.insert_or_assign(std::move(from), std::move(r));
}

void FileServer::remove(const std::string& path) {
  std::lock_guard lock(mutex_);
  routes_.erase(path);
}

bool FileServer::send_piece(const std::string& path, const File& file, std::uint64_t offset, std::uint64_t length,
                            httplib::DataSink& sink) {
  // Each call sends one slice of at most `piece` bytes, cut at cut_after and at hold_at. For
  // example, with piece 65536 and cut_after 1000, the call at offset 0 sends 1000 bytes and the
  // next call, at offset 1000, returns false.
  std::uint64_t end = offset + std::min<std::uint64_t>(length, file.piece);
  if (file.cut_after) {
    if (offset >= *file.cut_after) return false;  // closes the connection
    end = std::min(end, *file.cut_after);
  }
  if (file.hold_at) {
    // At or past the hold, the call blocks until release() and then sends as usual; before the
    // hold, the slice stops exactly at it.
    if (offset >= *file.hold_at) {
      wait_until_released();
    } else {
      end = std::min(end, *file.hold_at);
    }
  }
  const auto n = static_cast<std::size_t>(end - offset);
  const char* data = file.body.data() + offset;
  std::size_t available = n;
  // File-backed content is reopened and read with pread for each slice into a per-thread buffer,
  // so a large file is never read whole.
  thread_local std::vector<char> buffer;
  if (!file.path.empty()) {
    buffer.resize(n);
    const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t got = ::pread(fd, buffer.data(), n, static_cast<off_t>(offset));
    ::close(fd);
    if (got <= 0) return false;
    data = buffer.data();
    // After a short read, only the bytes actually read are written and counted.
    available = static_cast<std::size_t>(got);
  }
  if (!sink.write(data, available)) return false;
  std::lock_guard lock(mutex_);
  sent_[path] += available;
  return true;
}

void FileServer::release() {
  {
    std::lock_guard lock(mutex_);
    // The flag never resets, so holds met after release() pass straight through.
    released_ = true;
  }
  released_cv_.notify_all();
}

void FileServer::wait_until_released() {
  std::unique_lock lock(mutex_);
  // The predicate also covers a release() that came before this wait.
  released_cv_.wait(lock, [this] { return released_; });
}

std::vector<FileServer::Seen> FileServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::vector<FileServer::Seen> FileServer::requests_for(std::string_view path) const {
  std::vector<Seen> out;
  for (auto& seen : requests()) {
    if (seen.path == path) out.push_back(std::move(seen));
  }
  return out;
}

std::uint64_t FileServer::bytes_sent(std::string_view path) const {
  std::lock_guard lock(mutex_);
  // The std::less<> comparator lets a string_view look up the map without building a string.
  auto it = sent_.find(path);
  return it == sent_.end() ? 0 : it->second;
}

std::optional<FileServer::Route> FileServer::route(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = routes_.find(path);
  if (it == routes_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vellora::testing_support
