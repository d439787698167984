/*
 * Implements the blocking HTTP client over one libcurl easy handle per client. Each public call
 * goes through perform, which resets the handle, sets the options for the request, and points
 * libcurl's header, body and progress callbacks at a Transfer record on its stack. The callbacks
 * fill the caller's Response with the final response's status and headers, hand body pieces to a
 * sink, and record stalls, interruptions and caught exceptions. Once curl_easy_perform returns,
 * perform turns that record and libcurl's code into a StreamEnd or an error. send collects the
 * body into a string, while the streaming calls pass the caller's sinks through.
 */
#include "core/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <mutex>

namespace vellora::http {
namespace {

using Clock = std::chrono::steady_clock;

// While pieces keep coming the sinks are asked after each one; only a
// transfer silent for this long asks `Request::interrupted`.
constexpr auto kSilentBeforeAsking = std::chrono::milliseconds(500);

// Case-insensitive byte comparison for header names; strings of different length never match.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Strips spaces, tabs and line endings from both ends. Header lines arrive with their CRLF, so
// "Content-Length: 42\r\n" yields the value "42".
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Lets a unique_ptr free a whole curl header list with curl_slist_free_all.
struct SListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SList = std::unique_ptr<curl_slist, SListDeleter>;

// What the libcurl callbacks write into during one transfer. Exceptions must
// not unwind through libcurl, so a throwing sink is parked here and rethrown
// once the transfer is over.
struct Transfer {
  const BodySink* sink;
  Response* response;
  // An exception caught in a callback; perform rethrows it once curl_easy_perform has returned.
  std::exception_ptr error;
  // Used by deliver_head to read the response code.
  CURL* curl = nullptr;
  const HeadSink* on_head = nullptr;  // streaming: the head goes here first
  // Set when deliver_head runs, so the head is handed over at most once: either at the first body
  // piece or after the transfer ends.
  bool head_seen = false;
  bool error_status = false;  // streaming stopped at a final status of 400 or more
  const Request* request = nullptr;
  Clock::time_point last_byte = Clock::now();  // of a header line or the body
  // Set by on_tick when the stall limit ran out, so perform can tell a stall from any other abort.
  bool stalled = false;
};

// The status libcurl last received, or 0 when none has arrived.
long response_code(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Streaming: the final response's head, once, before its body. False stops
// the transfer.
bool deliver_head(Transfer& t) {
  // Marked as seen before the status check, so an error status is not delivered a second time
  // after the transfer.
  t.head_seen = true;
  t.response->status = static_cast<int>(response_code(t.curl));
  // An error status stops the transfer here. error_status makes perform report "status code N"
  // instead of the write error libcurl returns for the abort.
  if (t.response->status >= 400) {
    t.error_status = true;
    return false;
  }
  return (*t.on_head)(*t.response);
}

// Body callback for n = size * count bytes. Returning anything other than n makes libcurl abort
// the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Any arriving byte resets the silence that on_tick measures, even a byte the sink then rejects.
  t->last_byte = Clock::now();
  try {
    // Bodies of redirects that libcurl follows never arrive here, so the
    // first piece belongs to the final response.
    if (t->on_head != nullptr && !t->head_seen && !deliver_head(*t)) return 0;
    if (!(*t->sink)(std::string_view(data, n))) return 0;  // aborts with CURLE_WRITE_ERROR
  } catch (...) {
    t->error = std::current_exception();
    return 0;
  }
  return n;
}

// Header callback, called once per line, including status lines and the blank line that ends each
// head.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_byte = Clock::now();
  std::string_view line(data, n);
  try {
    if (line.starts_with("HTTP/")) {
      // A new response begins (after a redirect or a 100 Continue): only the
      // final one's status and headers are kept.
      t->response->headers.clear();
      t->response->head_complete = false;
      // "HTTP/1.1 200 OK": a streaming sink may look at the status at once.
      int status = 0;
      // The status follows the first space: "HTTP/1.1 200 OK" gives 200 and "HTTP/2 404" gives
      // 404. An unreadable status stays 0.
      if (auto space = line.find(' '); space != std::string_view::npos) {
        (void)std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
      }
      t->response->status = status;
    } else if (trim_ascii(line).empty()) {
      // The blank line that ends a head; an interim 1xx head is followed by another.
      t->response->head_complete = t->response->status >= 200;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      // Lines without a colon are skipped. A repeated name is stored again rather than merged, and
      // header() returns the first occurrence.
      t->response->headers.push_back(
          {std::string(trim_ascii(line.substr(0, colon))), std::string(trim_ascii(line.substr(colon + 1)))});
    }
  } catch (...) {
    t->error = std::current_exception();
    return 0;
  }
  return n;
}

// libcurl calls this often while data flows and about once a second while
// nothing happens, also while it connects or waits for the answer. Non-zero
// aborts the transfer.
int on_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // Silence since the last header line or body piece. It counts from the Transfer's creation when
  // nothing has arrived yet, so a server that never answers also stalls.
  const auto silent = Clock::now() - t->last_byte;
  // The stall limit is checked first, so a silent transfer ends as a stall even when interrupted
  // would also stop it. With a 60 s limit and ticks about once a second, it ends between 60 and
  // roughly 61 s of silence.
  if (t->request->stall_limit && silent >= *t->request->stall_limit) {
    t->stalled = true;
    return 1;
  }
  // interrupted is only asked after 500 ms of silence. For example, 300 ms after the last piece
  // this returns 0 without calling it.
  if (!t->request->interrupted || silent < kSilentBeforeAsking) return 0;
  try {
    // A true answer aborts the transfer, and perform reports libcurl's description of a callback
    // abort.
    return t->request->interrupted() ? 1 : 0;
  } catch (...) {
    t->error = std::current_exception();
    return 1;
  }
}

// A comma-separated list in the form CURLOPT_PROTOCOLS_STR takes. The literals are NUL-terminated,
// so data() can be passed as a C string.
std::string_view allowed_schemes(Schemes schemes) {
  return schemes == Schemes::HttpsOnly ? "https" : "http,https";
}

// "{url}: …" for the final address, with " (redirected from {url})" when a
// redirect led there.
std::string about_final_address(CURL* curl, const std::string& requested, std::string_view what) {
  char* final_url = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &final_url);
  long redirects = 0;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
  std::string message = fmt::format("{}: {}", final_url != nullptr ? final_url : requested.c_str(), what);
  if (redirects > 0) message += fmt::format(" (redirected from {})", requested);
  return message;
}

}  // namespace

// Owns the easy handle, freed in the destructor, together with the options copied at creation.
struct Client::Impl {
  CURL* curl = nullptr;
  ClientOptions options;
  ~Impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

// Linear search in arrival order, so among repeated headers the first one wins.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

Result<Client> Client::create(ClientOptions options) {
  // curl_global_init runs once per process, on the first create. Its result is kept, so if it
  // failed, every later create fails the same way.
  static std::once_flag init_once;
  static CURLcode init_code = CURLE_OK;
  std::call_once(init_once, [] { init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_code != CURLE_OK) return fail(curl_easy_strerror(init_code));

  auto impl = std::make_unique<Impl>();
  impl->curl = curl_easy_init();
  if (impl->curl == nullptr) return fail("could not create the HTTP client (curl_easy_init failed)");
  impl->options = options;
  return Client(std::move(impl));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Response> Client::get(std::string_view url) {
  Request request;
  request.url = url;
  return send(request);
}

Result<Response> Client::post(std::string_view url, std::string_view content_type, std::string body) {
  Request request;
  request.method = "POST";
  request.url = url;
  request.headers.push_back({"Content-Type", std::string(content_type)});
  request.body = std::move(body);
  return send(request);
}

// perform sets only the status and headers; the collected body is moved in afterwards, and only on
// success.
Result<Response> Client::send(const Request& request) {
  Response response;
  std::string body;
  const BodySink collect = [&body](std::string_view piece) {
    body.append(piece);
    return true;
  };
  // Without a head sink, perform either answers Complete or fails, so dropping the StreamEnd loses
  // nothing.
  if (auto end = perform(request, collect, response); !end) return fail(end.error());
  response.body = std::move(body);
  return response;
}

Status Client::stream(const Request& request, const BodySink& sink, Response& response) {
  if (auto end = perform(request, sink, response); !end) return fail(end.error());
  return {};
}

// The head is built in a local Response that on_head sees by reference; it is not returned to the
// caller.
Result<StreamEnd> Client::stream(const Request& request, const HeadSink& on_head, const BodySink& on_body) {
  Response head;
  return perform(request, on_body, head, &on_head);
}

Result<StreamEnd> Client::perform(const Request& request, const BodySink& sink, Response& response,
                                  const HeadSink* on_head) {
  CURL* curl = impl_->curl;
  const ClientOptions& opts = impl_->options;
  // Options are per transfer; the connection cache survives the reset.
  curl_easy_reset(curl);

  // libcurl writes its detailed message here. The buffer starts zero-filled, so an empty string
  // means nothing was written.
  char errbuf[CURL_ERROR_SIZE] = {};
  // The record lives in this stack frame, and the callbacks use its address only until
  // curl_easy_perform returns.
  Transfer transfer{&sink, &response, nullptr};
  transfer.curl = curl;
  transfer.on_head = on_head;
  transfer.request = &request;
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Time-outs must not raise SIGALRM in a threaded program.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  // The same list applies to the first address and to redirects, so a redirect to another scheme
  // ends in CURLE_UNSUPPORTED_PROTOCOL, which is handled below.
  const char* schemes = allowed_schemes(opts.schemes).data();
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, schemes);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, schemes);
  // Progress callbacks are turned on only when a stall limit or an interrupted check needs the
  // ticks.
  if (request.stall_limit || request.interrupted) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_tick);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  }
  // An empty proxy string turns proxies off, including those set by environment variables.
  if (!opts.use_proxy) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  if (opts.follow_redirects) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    // At most ten redirects; one more fails the request with libcurl's too-many-redirects
    // description.
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  }
  // The request's own limit wins over the client's. For example, 5 s on the request and 120 s on
  // the client gives 5000 ms; with neither set, there is no limit.
  if (auto limit = request.timeout ? request.timeout : opts.timeout) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
  }
  if (opts.connect_timeout) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout->count()));
  }
  if (request.receive_buffer > 0) {
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(request.receive_buffer));
  }

  // GET and HEAD are set explicitly, POST is set together with the body below, and any other
  // method string is sent as given.
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method != "POST") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // A body sent with a method other than POST still goes out as the request body.
    if (request.method == "POST") curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "POST") {
    // A POST without a body sends an empty one of length 0.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  }

  SList headers;
  // On failure curl_slist_append returns NULL and leaves the old list alone, so headers still owns
  // it and frees it.
  auto append = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  // No "Expect: 100-continue" round trip before larger bodies.
  bool ok = append("Expect:");
  // The && short-circuits, so no further append is tried after the first one fails.
  for (const auto& h : request.headers) ok = ok && append(h.name + ": " + h.value);
  if (!ok) return fail("could not build the request headers (out of memory)");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

  // Also cleared at each status line; clearing here ensures nothing from an earlier use of this
  // Response survives a transfer that gets no head.
  response.headers.clear();
  response.head_complete = false;
  CURLcode code = curl_easy_perform(curl);
  // A callback's exception leaves perform here, taking precedence over whatever code libcurl
  // returned.
  if (transfer.error) std::rethrow_exception(transfer.error);
  // A streamed response without a body shows its head only now.
  if (on_head != nullptr && !transfer.head_seen && (code == CURLE_OK || code == CURLE_PARTIAL_FILE) &&
      !deliver_head(transfer)) {
    // A head sink refusing the head after the transfer is treated as the same write error as a
    // refusal during it.
    code = CURLE_WRITE_ERROR;
  }
  if (transfer.error_status) {
    return fail(about_final_address(curl, request.url, fmt::format("status code {}", response.status)));
  }
  if (code == CURLE_UNSUPPORTED_PROTOCOL) {
    // A refused redirect leaves no final response: the head seen was the
    // redirect's.
    response.status = 0;
    response.headers.clear();
    return fail(about_final_address(
        curl, request.url,
        opts.schemes == Schemes::HttpsOnly ? "refused, only https addresses are allowed"
                                           : "refused, only http and https addresses are allowed"));
  }
  if (transfer.stalled) {
    // Only the head-sink stream treats a stall as an answer. The other calls fail, e.g. "no data
    // received for 60 s" with a 60 s limit.
    if (on_head != nullptr) {
      response.status = static_cast<int>(response_code(curl));
      return StreamEnd::Stalled;
    }
    return fail(fmt::format("no data received for {} s", request.stall_limit->count()));
  }
  // The connection closed before the announced length or the last chunk. Only the head-sink stream
  // answers CutShort; the others fail below with libcurl's description.
  if (code == CURLE_PARTIAL_FILE && on_head != nullptr) {
    response.status = static_cast<int>(response_code(curl));
    return StreamEnd::CutShort;
  }
  if (code != CURLE_OK) {
    Error error(curl_easy_strerror(code));
    // When libcurl wrote a detailed message, it becomes the cause, trimmed of surrounding
    // whitespace.
    if (errbuf[0] != '\0') error = std::move(error).caused_by(std::string(trim_ascii(errbuf)));
    return fail(std::move(error));
  }
  // Read after the transfer, so it is the final response's code and replaces whatever on_header
  // parsed.
  response.status = static_cast<int>(response_code(curl));
  return StreamEnd::Complete;
}

// Unlisted codes such as 306 or 599 give an empty view.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// For example, 404 gives "404 Not Found" and 299 gives "299".
std::string status_text(int status) {
  const std::string_view phrase = reason_phrase(status);
  if (phrase.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, phrase);
}

}  // namespace vellora::http
