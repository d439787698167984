// A small blocking HTTP client on libcurl.
//
//   http::ClientOptions options;
//   options.timeout = std::chrono::seconds(120);
//   auto client = http::Client::create(options);
//   auto resp = client->post(url, "application/json", body);
//   if (!resp) ...                       // transport error: libcurl's description
//   if (!resp->success()) fail(fmt::format("... {} ...", http::status_text(resp->status)));
//
// One client holds one libcurl handle and keeps its connection alive between
// requests; it is movable but not safe to use from two threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vellora::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// How long a transfer from an outside host may go without receiving a byte
// before it gives up: a dropped network or a dead proxy reports no error,
// the connection just stays silent.
inline constexpr std::chrono::seconds kStallLimit{60};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent in addition to the client's own
  std::optional<std::string> body;
  // Limit for the whole request; none: the client's own limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Fails the transfer when no byte arrives for this long, whether it waits
  // for the answer or for more of its body; none: silence is waited out.
  // Checked at libcurl's periodic calls, so it ends up to a second later.
  std::optional<std::chrono::seconds> stall_limit;
  // Asked at libcurl's periodic calls (about once a second) once the
  // transfer has been silent for a moment, so that a transfer waiting for
  // data can still be stopped; while pieces keep coming, the sinks decide.
  // True ends the transfer like a sink returning false.
  std::function<bool()> interrupted;
  // How much libcurl reads from the connection at a time (at most 10 MiB);
  // 0: its default of 16 KiB. Large transfers go faster with more.
  std::size_t receive_buffer = 0;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // of the final response, in the order received
  std::string body;
  // Whether the final response's status line and headers arrived whole.
  // After a failed stream() it tells a reply whose body broke off from one
  // that never came.
  bool head_complete = false;

  bool success() const { return status >= 200 && status <= 299; }
  // The first header of that name (case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

// The schemes a request may use, for its own address and for every redirect
// it follows; never file://, ftp:// or the like.
enum class Schemes { HttpOrHttps, HttpsOnly };

struct ClientOptions {
  // Limit for each whole request; none: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Limit for establishing the connection; none: libcurl's default.
  std::optional<std::chrono::milliseconds> connect_timeout;
  bool follow_redirects = false;
  // Whether the environment's proxy settings apply (http_proxy, no_proxy…).
  // Clients talking to a server of our own on the loopback turn this off.
  bool use_proxy = true;
  // Another scheme fails the request with "{url}: refused, only … addresses
  // are allowed", the refused address, followed by " (redirected from
  // {url})" when a redirect led there.
  Schemes schemes = Schemes::HttpOrHttps;
};

// Receives the body piece by piece; returning false aborts the transfer.
using BodySink = std::function<bool(std::string_view)>;
// Sees the status and headers of the final response before its body;
// returning false aborts the transfer.
using HeadSink = std::function<bool(const Response&)>;

// How a streamed body ended: whole, cut short by the connection closing, or
// stopped because nothing more arrived within the request's stall limit.
enum class StreamEnd { Complete, CutShort, Stalled };

class Client {
 public:
  static Result<Client> create(ClientOptions options = {});

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  Result<Response> get(std::string_view url);
  Result<Response> post(std::string_view url, std::string_view content_type, std::string body);
  // A request as given; the whole body is collected into the response.
  Result<Response> send(const Request& request);
  // A request as given, its body handed to `sink` piece by piece as it
  // arrives. `response` holds the final response's status and headers by the
  // time the sink first runs (its body stays empty), so the sink can look at
  // them; a sink that returns false ends the transfer with an error.
  Status stream(const Request& request, const BodySink& sink, Response& response);

  // The same with the head handed over on its own and error statuses
  // failing the request (model downloads): `on_head` sees the final
  // response's status and headers (no body) before the first piece, also
  // when the body is empty; `on_body` then receives the pieces in order. A
  // final status of 400 or more reaches neither and fails with
  // "{url}: status code {code}", the final address, followed by
  // " (redirected from {url})" with the requested one when a redirect was
  // followed. A transfer aborted by a callback fails with libcurl's
  // description; the callback knows why it stopped. The connection closing
  // before the body's announced length (or its last chunk) is no error
  // here: the answer is StreamEnd::CutShort; nor is a stall, which answers
  // StreamEnd::Stalled (the other calls fail with "no data received for
  // {n} s").
  Result<StreamEnd> stream(const Request& request, const HeadSink& on_head, const BodySink& on_body);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  // Runs one request, handing the body of the final response to `sink`;
  // `response` receives the status and headers (and not the body). With
  // `on_head`, an error status fails before the body (see stream).
  Result<StreamEnd> perform(const Request& request, const BodySink& sink, Response& response,
                            const HeadSink* on_head = nullptr);

  std::unique_ptr<Impl> impl_;
};

// The standard reason phrase of a status ("Service Unavailable" for 503);
// empty for a code that has none.
std::string_view reason_phrase(int status);

// "503 Service Unavailable"; only the number for a code without a phrase.
std::string status_text(int status);

}  // namespace vellora::http
