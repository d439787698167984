// The HTTP client against an in-process loopback server.
#include "core/http.h"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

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
        return offset == 0 && sink.write("merh", 4);
      });
    });
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(1500ms);
      res.set_content("late", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

Client make_client(ClientOptions options = {}) {
  auto client = Client::create(options);
  if (!client) throw std::runtime_error(client.error().long_form());
  return std::move(*client);
}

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

  auto missing = client.get(server.url("/nowhere"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_FALSE(missing->success());
}

TEST(Client, RedirectsFollowedOnlyWhenAsked) {
  LoopbackServer server;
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
  EXPECT_EQ(followed->header("X-Hop"), std::nullopt) << "headers of the redirect kept";
}

TEST(Client, TimeOuts) {
  LoopbackServer server;
  ClientOptions limited;
  limited.timeout = 300ms;
  Client client = make_client(limited);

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
  const auto port = testing_support::free_loopback_port();  // nothing listens there
  auto result = make_client().get(fmt::format("http://127.0.0.1:{}/health", port));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Couldn't connect to server");
  EXPECT_THAT(result.error().long_form(), HasSubstr(std::to_string(port)));
}

TEST(Client, ProxyFromTheEnvironmentOnlyWhenWanted) {
  LoopbackServer server;
  const auto dead = testing_support::free_loopback_port();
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

}  // namespace
}  // namespace vellora::http
