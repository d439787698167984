/*
 * Tests SingleInstance. The first acquire in a folder becomes the primary instance, with a socket
 * file named after the app; later acquires become secondaries that pass their arguments and
 * working folder to it through notify. Heard gathers what the primary's callback receives, under a
 * mutex, because the callback and the test reading the messages may run on different threads. The
 * first test checks the messages right after notify, since notify returns only once the running
 * instance has taken the launch. Other cases cover a leftover socket file, release, a holder with
 * no listener, and the runtime and data folders.
 */
#include "platform/single_instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "platform/paths.h"
#include "support/desktop_session.h"
#include "support/temp_home.h"

namespace vellora::platform {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// What the running instance heard.
struct Heard {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<LaunchMessage> messages;

  // The callback captures this, so a Heard must outlive the instance acquired with it. In each
  // test it is declared before that instance and is therefore destroyed after it.
  SingleInstance::OnLaunch callback() {
    return [this](LaunchMessage m) {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(m));
      cv.notify_all();
    };
  }
};

TEST(SingleInstanceTest, ALaterLaunchHandsItsArgumentsAndFolderToTheRunningOne) {
  TempDir dir;
  Heard heard;
  auto first = SingleInstance::acquire(dir.path(), "app", heard.callback());
  ASSERT_TRUE(first) << first.error().long_form();
  EXPECT_TRUE((*first)->primary());

  // A second acquire in the same folder sees the lock taken and becomes a secondary. It never
  // receives launches, so it needs no callback.
  auto second = SingleInstance::acquire(dir.path(), "app", nullptr);
  ASSERT_TRUE(second);
  ASSERT_FALSE((*second)->primary());
  // Non-ASCII arguments and folder check that the message arrives byte for byte. Equality covers
  // both the arguments and the folder.
  LaunchMessage launch{{"vellora", "--flag", "ğ ü"}, "/home/user/çalışma"};
  ASSERT_TRUE((*second)->notify(launch));
  // notify returns once the running instance has taken the launch.
  std::lock_guard lock(heard.mutex);
  ASSERT_EQ(heard.messages.size(), 1u);
  EXPECT_EQ(heard.messages[0], launch);
}

TEST(SingleInstanceTest, ALeftoverSocketFileDoesNotStopANewRunningInstance) {
  TempDir dir;
  // A plain file sits where the socket goes. The first acquire must still become primary, and the
  // notify that follows shows it really listens there.
  std::ofstream(dir.path() / "app.sock") << "stale";
  Heard heard;
  auto first = SingleInstance::acquire(dir.path(), "app", heard.callback());
  ASSERT_TRUE(first) << first.error().long_form();
  ASSERT_TRUE((*first)->primary());
  auto second = SingleInstance::acquire(dir.path(), "app", nullptr);
  ASSERT_TRUE(second);
  EXPECT_TRUE((*second)->notify({{"x"}, "/"}));
}

TEST(SingleInstanceTest, ReleasingTheLockLetsTheNextLaunchRun) {
  TempDir dir;
  auto first = SingleInstance::acquire(dir.path(), "app", nullptr);
  ASSERT_TRUE(first);
  (*first)->release();
  // release removes the socket file, and the next acquire becomes primary.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "app.sock"));
  auto next = SingleInstance::acquire(dir.path(), "app", nullptr);
  ASSERT_TRUE(next);
  EXPECT_TRUE((*next)->primary());
}

TEST(SingleInstanceTest, ALaunchThatFindsNoListenerFailsInsteadOfWaitingForever) {
  TempDir dir;
  // Someone holds the lock but never listens.
  auto holder = SingleInstance::acquire(dir.path(), "app", nullptr);
  ASSERT_TRUE(holder);
  // Removing the socket file leaves the lock held with nothing listening. The second acquire still
  // comes out secondary, and notify gives up after 300 ms instead of blocking.
  std::filesystem::remove(dir.path() / "app.sock");
  auto second = SingleInstance::acquire(dir.path(), "app", nullptr);
  ASSERT_TRUE(second);
  auto sent = (*second)->notify({{"x"}, "/"}, std::chrono::milliseconds(300));
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().message(), ::testing::HasSubstr("cannot be reached"));
}

TEST(PathsTest, TheRunTimeFolderIsPrivateAndRefusedWhenOthersCanEnterIt) {
  TempDir xdg;
  ScopedEnv env("XDG_RUNTIME_DIR", xdg.path().string());
  // The folder is XDG_RUNTIME_DIR followed by the id, created with mode 0700. Once others are
  // granted any access, the next call refuses it.
  auto dir = runtime_dir("com.vellorahq.vellora");
  ASSERT_TRUE(dir) << dir.error().long_form();
  EXPECT_EQ(*dir, xdg.path() / "com.vellorahq.vellora");
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::filesystem::permissions(*dir, std::filesystem::perms::others_all, std::filesystem::perm_options::add);
  auto refused = runtime_dir("com.vellorahq.vellora");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("not private"));
}

TEST(PathsTest, TheDataFolderLivesUnderTheHomeLikeOnTheMac) {
  testing_support::TempHome home;
  // Built from HOME as Library/Application Support/<id>; with HOME unset the call fails.
  EXPECT_EQ(app_data_dir("com.vellorahq.vellora").value(),
            home.path() / "Library/Application Support/com.vellorahq.vellora");
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_FALSE(app_data_dir("com.vellorahq.vellora"));
}

}  // namespace
}  // namespace vellora::platform
