/*
 * Checks how a Reply answers its callback: once only, whichever copy answers first; a rejection
 * sends its message as a JSON string; dropping every copy without an answer rejects and names the
 * command; invalid UTF-8 in a result is replaced; and the shell's error texts name the command and
 * key.
 */
#include "platform/ipc.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace vellora::platform {
namespace {

struct Answer {
  bool ok;
  std::string text;
};

TEST(ReplyTest, AnswersExactlyOnceWhicheverCopyAnswers) {
  std::vector<Answer> answers;
  Reply reply("cmd", [&](bool ok, const std::string& text) { answers.push_back({ok, text}); });
  // The copy shares the answered state, so after it resolves, both the late reject and the second
  // resolve return false.
  Reply copy = reply;
  EXPECT_TRUE(copy.resolve({{"b", 1}, {"a", "ç"}}));
  EXPECT_FALSE(reply.reject("late"));
  EXPECT_FALSE(copy.resolve(nullptr));
  EXPECT_TRUE(reply.answered());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].ok);
  // Object keys come out sorted ("a" before "b") and "ç" is written as UTF-8, not escaped.
  EXPECT_EQ(answers[0].text, R"({"a":"ç","b":1})");
}

TEST(ReplyTest, ARejectionCarriesTheErrorTextAsAJsonString) {
  std::optional<Answer> answer;
  Reply reply("cmd", [&](bool ok, const std::string& text) { answer = Answer{ok, text}; });
  reply.reject("kısayol boş \"olamaz\"");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(nlohmann::json::parse(answer->text), "kısayol boş \"olamaz\"");
}

TEST(ReplyTest, AReplyDroppedWithoutAnAnswerRejectsSoThePageNeverWaitsForever) {
  std::optional<Answer> answer;
  {
    Reply reply("set_hotkey", [&](bool ok, const std::string& text) { answer = Answer{ok, text}; });
    // The worker's copy is destroyed on another thread. The answer is checked only after the block
    // ends, once every copy is gone.
    std::thread([copy = reply] {}).join();  // a worker took a copy and dropped it
  }
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(nlohmann::json::parse(answer->text), "command set_hotkey ended without an answer");
}

TEST(ReplyTest, InvalidUtf8InAResultIsReplacedNotAFailure) {
  std::optional<Answer> answer;
  Reply reply("cmd", [&](bool ok, const std::string& text) { answer = Answer{ok, text}; });
  EXPECT_TRUE(reply.resolve(std::string("a\xff") + "b"));
  ASSERT_TRUE(answer);
  // The lone 0xFF byte becomes U+FFFD, encoded as EF BF BD, and "b" follows it unchanged.
  EXPECT_EQ(nlohmann::json::parse(answer->text), "a\xEF\xBF\xBD" "b");
}

TEST(ReplyTest, ShellTextsNameTheCommandAndTheKey) {
  EXPECT_EQ(unknown_command_error("nope"), "unknown command nope");
  EXPECT_EQ(argument_error("set_keep_models", "enabled", "expected a boolean"),
            "invalid args `enabled` for command `set_keep_models`: expected a boolean");
}

}  // namespace
}  // namespace vellora::platform
