// The corrector with the real llama-server (built by the set-up) on the
// system's port 8091, with the generated random-weight model. The model's
// greedy answer is empty, so a correction gives back its input.
//
// Runs in a network namespace of its own (tests/support/private_network), so
// that nothing else on the machine holds the port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/corrector.h"
#include "support/llama_server.h"
#include "support/scoped_env.h"

namespace vellora::corrector {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testing_support::ScopedEnv;

bool port_8091_open() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8091);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}

TEST(RealLlamaServer, StartsCorrectsAndEndsWithItsCorrector) {
  ASSERT_FALSE(port_8091_open()) << "something else listens on 8091";
  ScopedEnv env("VELLORA_LLAMA_SERVER", testing_support::llama_server_path().string());
  // Twice: the slot is filled again after it was emptied, on the same port.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto built = AnyCorrector::from_path(testing_support::llama_test_model_path(), round == 0 ? "tr" : "en");
    ASSERT_TRUE(built.has_value()) << fmt::format("{:#}", built.error());
    std::optional<AnyCorrector> corrector(std::move(*built));  // as the service's slot holds it
    LlamaServerCorrector* server = corrector->llama_server();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->base_url(), "http://127.0.0.1:8091");
    const pid_t pid = server->pid();
    EXPECT_TRUE(testing_support::process_exists(pid));
    EXPECT_TRUE(port_8091_open());

    auto text = corrector->correct("merhaba dunya bugun hava cok guzel");
    ASSERT_TRUE(text.has_value()) << fmt::format("{:#}", text.error());
    EXPECT_EQ(*text, "merhaba dunya bugun hava cok guzel");

    corrector.reset();
    EXPECT_FALSE(testing_support::process_exists(pid)) << "llama-server left running or unreaped";
    EXPECT_FALSE(port_8091_open());
  }
}

TEST(RealLlamaServer, AModelItCannotLoadEndsTheWaitWithItsMessage) {
  auto corrector = LlamaServerCorrector::spawn(testing_support::llama_server_path(), "/nonexistent/model.gguf", "tr",
                                               testing_support::free_loopback_port());
  ASSERT_FALSE(corrector.has_value());
  EXPECT_THAT(corrector.error().message(), StartsWith("llama-server erken kapandı: exit status: 1 — "));
  EXPECT_THAT(corrector.error().message(), HasSubstr("/nonexistent/model.gguf"));
}

}  // namespace
}  // namespace vellora::corrector
