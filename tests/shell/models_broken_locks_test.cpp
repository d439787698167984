// A lock of the download queue left broken by a failed holder counts as
// empty. A broken mark lasts for the rest of the run, so this is a test
// program of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/headless/recording_app.h"
#include "shell/hosts.h"
#include "shell/models.h"
#include "shell/models_fixture.h"
#include "support/file_server.h"

namespace vellora::models {
namespace {

using testing::ElementsAre;

class BrokenLocksTest : public testing_support::ModelsFixture {};

TEST_F(BrokenLocksTest, BrokenLocksCountAsEmpty) {
  testing_support::FileServer server;
  hosts::override_for_testing(server.base(), server.base());
  platform::headless::RecordingApp app;

  *CURRENT().lock() = "turbo";
  *CANCEL().lock() = "turbo";
  CURRENT().mark_broken();
  CANCEL().mark_broken();
  EXPECT_EQ(download_summary(), std::nullopt);
  EXPECT_FALSE(is_cancelled("turbo"));

  QUEUE().mark_broken();
  ASSERT_TRUE(download_model(app.handle(), "small").has_value());
  EXPECT_EQ(queued_count(), 0u);
  ASSERT_TRUE(wait_idle()) << "the worker must end on a broken queue";
  EXPECT_THAT(app.payloads("model://queue"), ElementsAre("[]"));
  EXPECT_TRUE(server.requests().empty()) << "nothing was downloaded";
}

}  // namespace
}  // namespace vellora::models
