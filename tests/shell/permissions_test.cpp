#include "shell/permissions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "platform/accessibility.h"
#include "platform/backend.h"
#include "platform/system_tools.h"
#include "support/headless_tools.h"
#include "support/pulse_server.h"
#include "support/scoped_env.h"
#include "support/xvfb_server.h"

namespace vellora::permissions {
namespace {

using testing_support::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::Field;

// A microphone for the whole program, in place before PortAudio first looks.
class WithMicrophone : public ::testing::Environment {
 public:
  void SetUp() override {
    pulse_ = std::make_unique<testing_support::PulseServer>();
    pulse_->apply_env();
  }
  void TearDown() override { pulse_.reset(); }

 private:
  std::unique_ptr<testing_support::PulseServer> pulse_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WithMicrophone);

class HeadlessPermissionsTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::headless::set_accessibility_trusted(true); }

  testing_support::ScopedHeadlessBackend headless_;
};

TEST_F(HeadlessPermissionsTest, RowsCarryTheirTextsInOrderAndFollowTheSystemOnEveryCall) {
  platform::headless::set_accessibility_trusted(false);
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& row : statuses()) rows.push_back(to_json(row));
  EXPECT_EQ(rows.dump(),
            R"([{"id":"microphone","title":"Mikrofon",)"
            R"("reason":"Konuşmanızı dinleyip metne çevirmek için gerekli.","granted":true},)"
            R"({"id":"accessibility","title":"Erişilebilirlik",)"
            R"("reason":"Yazdığınız metni imlecin olduğu uygulamaya aktarmak için gerekli.","granted":false}])");

  platform::headless::set_accessibility_trusted(true);
  EXPECT_THAT(statuses(), ElementsAre(Field(&PermissionStatus::granted, true),
                                      Field(&PermissionStatus::granted, true)));
}

TEST_F(HeadlessPermissionsTest, OnlyExactlyMicrophoneOpensTheMicrophonePane) {
  const std::string microphone = "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
  const std::string accessibility = "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
  const std::pair<std::string, std::string> cases[] = {
      {"microphone", microphone}, {"Microphone", accessibility}, {"microphone ", accessibility},
      {"", accessibility},        {"accessibility", accessibility}, {"camera", accessibility},
  };
  for (const auto& [id, url] : cases) {
    platform::headless::clear_tool_scripts();
    ASSERT_TRUE(open_settings(id)) << id;
    const auto calls = platform::headless::tool_calls();
    ASSERT_EQ(calls.size(), 1u) << id;
    EXPECT_EQ(calls[0].tool, "open") << id;
    EXPECT_THAT(calls[0].args, ElementsAre(url)) << id;
  }
}

TEST_F(HeadlessPermissionsTest, AnOpenerThatCannotStartIsTheError) {
  platform::headless::script_tool("open", fail("No such file or directory (os error 2)"));
  auto opened = open_settings("microphone");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "No such file or directory (os error 2)");
}

TEST(X11PermissionsTest, AccessibilityIsGrantedWhereKeysCanBeSent) {
  platform::set_backend(platform::Backend::Linux);
  {
    ScopedEnv display("DISPLAY", std::nullopt);
    EXPECT_FALSE(statuses()[1].granted);
  }
  auto xvfb = testing_support::XvfbServer::start();
  ASSERT_TRUE(xvfb) << xvfb.error().long_form();
  ScopedEnv display("DISPLAY", (*xvfb)->display());
  EXPECT_TRUE(statuses()[1].granted);
  EXPECT_TRUE(statuses()[0].granted);
}

}  // namespace
}  // namespace vellora::permissions
