// models::init sets the data folder once, until the shell state is reset.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/backend.h"
#include "platform/headless/app.h"
#include "platform/headless/backend.h"
#include "platform/headless/recording_app.h"
#include "shell/context.h"
#include "shell/models.h"
#include "support/temp_home.h"

namespace vellora::models {
namespace {

namespace fs = std::filesystem;

TEST(ModelsInit, SetsTheDataFolderOnceAndCreatesTheModelsFolder) {
  platform::use_backend(platform::headless::backend());
  testing_support::TempHome home;

  // Without a running shell there is no data folder: paths stay relative.
  platform::headless::RecordingApp bare;
  init(bare.handle());
  EXPECT_EQ(app_dir(), std::nullopt);
  EXPECT_EQ(models_dir(), fs::path("models"));

  auto app = platform::headless::App::start(platform::Builder{}, generated_context(platform::AssetTable{}));
  ASSERT_TRUE(app.has_value()) << app.error().long_form();
  const mode_t old_mask = ::umask(022);
  init((*app)->handle());
  ::umask(old_mask);
  const fs::path data = home.path() / "Library/Application Support/com.vellorahq.vellora";
  EXPECT_EQ(app_dir(), data);
  EXPECT_EQ(models_dir(), data / "models");
  EXPECT_EQ(file_path(*find("small")), data / "models/ggml-small-q5_1.bin");
  ASSERT_TRUE(fs::is_directory(data / "models"));
  EXPECT_EQ(fs::status(data / "models").permissions(), fs::perms(0755));

  // A second call, even with another home, keeps the first folder.
  testing_support::TempHome other;
  init((*app)->handle());
  EXPECT_EQ(app_dir(), data);
}

}  // namespace
}  // namespace vellora::models
