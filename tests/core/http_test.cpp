// The HTTP client against an in-process loopback server.
#include "core/http.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/file_server.h"
#include "support/llama_server.h"
#include "support/scoped_env.h"

namespace vellora::http {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::IsEmpty;

// A cpp-httplib server on a free loopback port, run on its own thread.
class LoopbackServer {
 public:
  // /hello answers merhaba and echoes the request's Range header; /echo answers 201 with the
  // request's body and Content-Type; /moved redirects to /hello with an X-Hop header; /cut breaks
  // off its body; /slow answers after 1.5 s.
  LoopbackServer() {
    server_.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Echo-Range", req.get_header_value("Range"));
      res.set_content("merhaba", "text/plain");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.body, req.get_header_value("Content-Type").c_str());
    });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Hop", "first");
      res.set_redirect("/hello");
    });
    server_.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      // Ten bytes announced, four sent, then the connection closes.
      res.set_content_provider(10, "text/plain", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        // True only for the first call at offset 0; the next call, at offset 4, returns false, so
        // the server closes with six of the ten announced bytes unsent.
        return offset == 0 && sink.write("merh", 4);
      });
    });
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(1500ms);
      res.set_content("late", "text/plain");
    });
    // The system picks the port and it is bound before listening, so url() is valid at once; the
    // loop waits for the listener thread so the first request does not race it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~LoopbackServer() {
    // stop() makes listen_after_bind return; without it the join would wait for ever.
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Throws on failure so tests can call it inline; gtest counts an escaped exception as the test's
// failure.
Client make_client(ClientOptions options = {}) {
  auto client = Client::create(options);
  if (!client) throw std::runtime_error(client.error().long_form());
  return std::move(*client);
}

// Known codes get the standard phrase after the number; unknown ones such as 599 or 0 give the
// number alone.
TEST(StatusText, CodeAndStandardPhrase) {
  const std::pair<int, std::string> cases[] = {
      {200, "200 OK"},
      {302, "302 Found"},
      {404, "404 Not Found"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {599, "599"},
      {0, "0"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

TEST(Client, GetAndPost) {
  LoopbackServer server;
  Client client = make_client();

  Request get;
  get.url = server.url("/hello");
  get.headers.push_back({"Range", "bytes=2-"});
  auto hello = client.send(get);
  ASSERT_TRUE(hello.has_value()) << fmt::format("{:#}", hello.error());
  // cpp-httplib applies the Range itself: bytes=2- of merhaba skips m and e, giving rhaba with
  // status 206.
  EXPECT_EQ(hello->status, 206);
  EXPECT_TRUE(hello->success());
  EXPECT_EQ(hello->body, "rhaba");
  EXPECT_EQ(hello->header("x-echo-range"), "bytes=2-");  // names compare without case
  EXPECT_EQ(hello->header("Content-Type"), "text/plain");
  EXPECT_EQ(hello->header("X-Missing"), std::nullopt);

  auto posted = client.post(server.url("/echo"), "application/json", R"({"ç":1})");
  ASSERT_TRUE(posted.has_value()) << fmt::format("{:#}", posted.error());
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->body, R"({"ç":1})");
  EXPECT_EQ(posted->header("Content-Type"), "application/json");

  // An HTTP error status is still a response, not a transport error; only success() reports it.
  auto missing = client.get(server.url("/nowhere"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_FALSE(missing->success());
}

TEST(Client, RedirectsFollowedOnlyWhenAsked) {
  LoopbackServer server;
  // Without follow_redirects the 302 itself comes back, with its own headers.
  auto direct = make_client().get(server.url("/moved"));
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->status, 302);
  EXPECT_EQ(direct->header("X-Hop"), "first");

  ClientOptions follow;
  follow.follow_redirects = true;
  auto followed = make_client(follow).get(server.url("/moved"));
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "merhaba");
  // A followed redirect returns only the last reply's headers.
  EXPECT_EQ(followed->header("X-Hop"), std::nullopt) << "headers of the redirect kept";
}

TEST(Client, TimeOuts) {
  LoopbackServer server;
  ClientOptions limited;
  limited.timeout = 300ms;
  Client client = make_client(limited);

  // 300 ms against the route's 1.5 s sleep; the message is libcurl's, with details among the
  // causes.
  auto slow = client.get(server.url("/slow"));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().message(), "Timeout was reached");
  EXPECT_THAT(slow.error().causes(), Not(IsEmpty()));

  Request patient;
  patient.url = server.url("/slow");
  patient.timeout = 5s;  // the request's own limit wins
  auto late = client.send(patient);
  ASSERT_TRUE(late.has_value()) << fmt::format("{:#}", late.error());
  EXPECT_EQ(late->body, "late");

  // The client is still usable after a failed request.
  auto hello = client.get(server.url("/hello"));
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->body, "merhaba");
}

TEST(Client, StreamTellsABodyThatBrokeOffFromAReplyThatNeverCame) {
  LoopbackServer server;
  ClientOptions limited;
  limited.timeout = 300ms;
  Client client = make_client(limited);
  struct Case {
    std::string url;
    bool received;
    bool head_complete;
  };
  const Case cases[] = {
      {server.url("/hello"), true, true},
      {server.url("/cut"), false, true},
      {server.url("/slow"), false, false},
      {fmt::format("http://127.0.0.1:{}/", testing_support::free_loopback_port()), false, false},
  };
  // received has a value only when the whole body arrived; head_complete tells whether status and
  // headers came. /cut delivers its head but not its body, while /slow outlives the 300 ms limit
  // and the free port refuses the connection, so neither gets a head.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Request request;
    request.url = c.url;
    Response response;
    auto received = client.stream(request, [](std::string_view) { return true; }, response);
    EXPECT_EQ(received.has_value(), c.received);
    EXPECT_EQ(response.head_complete, c.head_complete);
  }
}

TEST(Client, TransportErrorCarriesLibcurlsDescription) {
  // The message is libcurl's short description; the long form adds libcurl's detail, which names
  // the port.
  const auto port = testing_support::free_loopback_port();  // nothing listens there
  auto result = make_client().get(fmt::format("http://127.0.0.1:{}/health", port));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Couldn't connect to server");
  EXPECT_THAT(result.error().long_form(), HasSubstr(std::to_string(port)));
}

TEST(Client, ProxyFromTheEnvironmentOnlyWhenWanted) {
  LoopbackServer server;
  const auto dead = testing_support::free_loopback_port();
  // http_proxy points at a port nobody listens on, and no_proxy and NO_PROXY are removed so the
  // loopback address is not exempted: a client that honours the environment fails.
  testing_support::ScopedEnv proxy("http_proxy", fmt::format("http://127.0.0.1:{}", dead));
  testing_support::ScopedEnv no_proxy("no_proxy", std::nullopt);
  testing_support::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);

  EXPECT_FALSE(make_client().get(server.url("/hello")).has_value()) << "the proxy was not used";

  ClientOptions direct;
  direct.use_proxy = false;
  auto hello = make_client(direct).get(server.url("/hello"));
  ASSERT_TRUE(hello.has_value()) << fmt::format("{:#}", hello.error());
  EXPECT_EQ(hello->body, "merhaba");
}

// A connection that goes silent, before the answer or within its body,
// ends after the stall limit instead of waiting for ever.
TEST(Client, StallLimit) {
  testing_support::FileServer server;
  const std::string body(200000, 'b');
  // hold_at stops the body after 50000 of its 200000 bytes and keeps the connection open.
  server.serve("/held", {.body = body, .hold_at = 50000});

  // Accepted by the kernel, never answered.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed address has port 0, so bind picks a free one and getsockname reads it back.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // listen() lets the kernel complete connections that nobody accepts, so a client connects and
  // then hears nothing.
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string silent_url = fmt::format("http://127.0.0.1:{}/x", ntohs(address.sin_port));

  Client client = make_client();
  auto request_for = [](std::string url) {
    Request request;
    request.url = std::move(url);
    request.stall_limit = 1s;
    return request;
  };

  // Streaming: the pieces so far, then Stalled.
  std::size_t received = 0;
  const auto start = std::chrono::steady_clock::now();
  // stream reports a stall as a normal end, StreamEnd::Stalled, after handing over every byte that
  // came; the wait must be at least the 1 s limit.
  auto streamed = client.stream(
      request_for(server.url("/held")), [](const Response&) { return true; },
      [&](std::string_view piece) {
        received += piece.size();
        return true;
      });
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(streamed.has_value()) << fmt::format("{:#}", streamed.error());
  EXPECT_EQ(*streamed, StreamEnd::Stalled);
  EXPECT_EQ(received, 50000u);
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 10s) << "the stall was not noticed";

  // Elsewhere a stall is an error, also before any answer.
  for (const std::string& url : {server.url("/held"), silent_url}) {
    // With send, a stall is an error, whether it comes mid-body or, on the silent socket, before
    // any reply.
    auto sent = client.send(request_for(url));
    ASSERT_FALSE(sent.has_value()) << url;
    EXPECT_EQ(sent.error().long_form(), "no data received for 1 s") << url;
  }
  ::close(silent);
}

TEST(Client, SchemesForTheAddressAndEveryRedirect) {
  testing_support::FileServer server;
  server.serve("/file", {.body = "data"});
  server.redirect("/to-file", "file:///etc/hostname");
  server.redirect("/to-ftp", "ftp://127.0.0.1/x");
  struct Case {
    Schemes schemes;
    std::string url;
    std::string error;  // empty: fetched
  };
  const std::string only_web = "refused, only http and https addresses are allowed";
  // Each refused case fails before anything forbidden is fetched; a redirect's refusal names both
  // the refused address and the one that redirected.
  const Case cases[] = {
      {Schemes::HttpOrHttps, server.url("/file"), ""},
      {Schemes::HttpOrHttps, "file:///etc/hostname", "file:///etc/hostname: " + only_web},
      {Schemes::HttpOrHttps, server.url("/to-file"),
       "file:///etc/hostname: " + only_web + " (redirected from " + server.url("/to-file") + ")"},
      {Schemes::HttpOrHttps, server.url("/to-ftp"),
       "ftp://127.0.0.1/x: " + only_web + " (redirected from " + server.url("/to-ftp") + ")"},
      {Schemes::HttpsOnly, server.url("/file"), server.url("/file") + ": refused, only https addresses are allowed"},
  };
  for (const auto& c : cases) {
    ClientOptions options;
    options.follow_redirects = true;
    options.schemes = c.schemes;
    auto fetched = make_client(options).get(c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(fetched.has_value()) << fmt::format("{:#}", fetched.error());
      EXPECT_EQ(fetched->body, "data");
    } else {
      ASSERT_FALSE(fetched.has_value()) << c.url;
      EXPECT_EQ(fetched.error().long_form(), c.error);
    }
  }
  // Only the first case may reach /file: under HttpsOnly the http address must be refused before
  // any request.
  EXPECT_EQ(server.requests_for("/file").size(), 1u) << "an http address was fetched under HttpsOnly";
}

}  // namespace
}  // namespace vellora::http
