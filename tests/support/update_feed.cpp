/*
 * Builds the publisher's side of an update for tests. libsodium makes an Ed25519 key pair and the
 * minisign-style public key and signature texts. libarchive writes a gzip tar into a memory
 * buffer, and cpp-httplib serves fixed routes on a loopback port from a background thread. Routes
 * and hit counts share one mutex, so a test may change routes while the server thread answers
 * requests.
 */
#include "support/update_feed.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <httplib.h>
#include <sodium.h>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace vellora::testing_support {
namespace {

void init_sodium() {
  // sodium_init may be called again and again; only a negative result means the library is
  // unusable.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
}

std::string bytes_of(const unsigned char* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace

std::string base64(std::string_view bytes) {
  init_sodium();
  // The encoded length includes a terminating NUL, which the resize drops; e.g. 3 bytes give 5,
  // keeping 4 characters.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

SigningKey::SigningKey() {
  init_sodium();
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
  randombytes_buf(key_id.data(), key_id.size());
}

std::string SigningKey::public_key_file() const {
  // The blob is the tag "Ed", the 8-byte key id and the 32-byte public key, 42 bytes,
  // base64-encoded on the second line.
  const std::string blob = "Ed" + bytes_of(key_id.data(), key_id.size()) + bytes_of(public_key_.data(), 32);
  return "untrusted comment: minisign public key for a test\n" + base64(blob) + "\n";
}

// Base64 of the whole two-line file, so the key bytes end up encoded twice.
std::string SigningKey::pubkey_base64() const { return base64(public_key_file()); }

std::string SigningKey::sign(std::string_view data, bool prehashed, std::string_view trusted_comment) const {
  std::string message(data);
  // Prehashed signing signs the 64-byte BLAKE2b digest of the data instead of the data itself.
  if (prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    message = bytes_of(hash.data(), hash.size());
  }
  std::array<unsigned char, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_key_.data());
  // The global signature covers the first signature followed by the trusted comment, so changing
  // the comment breaks it.
  const std::string global_message = bytes_of(sig.data(), sig.size()) + std::string(trusted_comment);
  std::array<unsigned char, 64> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                       global_message.size(), secret_key_.data());
  // The tag, "ED" or "Ed", tells a verifier whether the data was hashed before signing.
  const std::string blob =
      std::string(prehashed ? "ED" : "Ed") + bytes_of(key_id.data(), key_id.size()) + bytes_of(sig.data(), 64);
  return "untrusted comment: signature from a test key\n" + base64(blob) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64(bytes_of(global.data(), 64)) + "\n";
}

std::string SigningKey::signature_base64(std::string_view data) const { return base64(sign(data)); }

std::string make_tar_gz(const std::vector<ArchiveEntry>& entries) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  archive_write_set_format_pax_restricted(a.get());
  archive_write_add_filter_gzip(a.get());
  // The buffer is fixed when the archive opens, so it is sized first: 1 MiB plus each entry's
  // content and 4096 bytes; e.g. two 10-byte files give 1048576 + 8212 bytes.
  std::string out(1 << 20, '\0');
  for (const auto& e : entries) out.resize(out.size() + e.content.size() + 4096);
  // libarchive updates used with the bytes written so far; the final resize cuts the string to
  // that length.
  std::size_t used = 0;
  if (archive_write_open_memory(a.get(), out.data(), out.size(), &used) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a.get()));
  }
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_perm(entry.get(), e.mode);
    switch (e.kind) {
      case ArchiveEntry::Kind::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Kind::Directory:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case ArchiveEntry::Kind::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.content.c_str());
        break;
    }
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) {
      throw std::runtime_error(archive_error_string(a.get()));
    }
    if (e.kind == ArchiveEntry::Kind::File && !e.content.empty() &&
        archive_write_data(a.get(), e.content.data(), e.content.size()) < 0) {
      throw std::runtime_error(archive_error_string(a.get()));
    }
  }
  // Closing flushes the gzip stream and the tar end blocks, so used is final only afterwards.
  if (archive_write_close(a.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a.get()));
  out.resize(used);
  return out;
}

UpdateServer::UpdateServer() : server_(std::make_unique<httplib::Server>()) {
  // One handler takes every GET path and copies the route out under the lock, so the body is sent
  // without holding it.
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Route route;
    {
      std::lock_guard lock(mutex_);
      // Every request is counted, including those answered 404.
      ++hits_[req.path];
      auto it = routes_.find(req.path);
      if (it == routes_.end()) {
        res.status = 404;
        return;
      }
      route = it->second;
    }
    res.status = route.status;
    if (route.status == 204) return;
    // The body moves into a shared_ptr because the content providers run after the handler has
    // returned.
    auto body = std::make_shared<std::string>(std::move(route.body));
    const std::size_t piece = route.piece == 0 ? body->size() : route.piece;
    if (route.chunked) {
      res.set_chunked_content_provider(route.content_type, [body, piece](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= body->size()) {
          sink.done();
          return true;
        }
        // Each call sends at most one piece from offset; e.g. 10 bytes with piece 4 go out as 4, 4
        // and 2, then done() ends the chunked stream.
        return sink.write(body->data() + offset, std::min(piece, body->size() - offset));
      });
    } else if (route.piece != 0) {
      res.set_content_provider(body->size(), route.content_type,
                               [body, piece](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // With a Content-Length known, each call writes at most piece
                                 // bytes from offset, and the server calls again for the rest.
                                 return sink.write(body->data() + offset, std::min(piece, length));
                               });
    } else {
      res.set_content(*body, route.content_type.c_str());
    }
  });
  // The system picks a free loopback port; a non-positive answer means binding failed.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("could not bind a loopback port");
  // listen_after_bind blocks on its own thread, and the constructor spins until the server reports
  // running, so requests made after construction are answered.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

UpdateServer::~UpdateServer() {
  // stop makes listen_after_bind return, which the join then waits for.
  server_->stop();
  thread_.join();
}

void UpdateServer::set(const std::string& path, Route route) {
  std::lock_guard lock(mutex_);
  routes_.insert_or_assign(path, std::move(route));
}

std::string UpdateServer::base() const { return fmt::format("http://127.0.0.1:{}", port_); }
std::string UpdateServer::url(std::string_view path) const { return base() + std::string(path); }

int UpdateServer::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

}  // namespace vellora::testing_support
