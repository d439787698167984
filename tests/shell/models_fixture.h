// What the model tests share: a temporary home (settings) and a temporary
// working directory, whose relative "models" folder is the models folder
// while models::init has not run; files written into it; and waiting for
// the download worker.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shell/models.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace vellora::testing_support {

class ModelsFixture : public testing::Test {
 protected:
  ModelsFixture() : previous_dir_(std::filesystem::current_path()) {
    std::filesystem::current_path(work_.path());
    std::filesystem::create_directories("models");
  }
  ~ModelsFixture() override { std::filesystem::current_path(previous_dir_); }

  // Writes a file of `size` bytes into the models folder.
  static void put(const std::string& name, std::size_t size) {
    std::ofstream(models::models_dir() / name, std::ios::binary) << std::string(size, 'm');
  }
  static void put_model(std::string_view id, std::size_t size = 10) { put(std::string(models::find(id)->file), size); }
  static std::filesystem::path partial_of(std::string_view id) {
    return download::partial_path(models::file_path(*models::find(id)));
  }

  // Waits (at most 20 s) until no download worker runs.
  static bool wait_idle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (models::WORKER().load() || models::download_summary()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  TempHome home_;

 private:
  TempDir work_;
  std::filesystem::path previous_dir_;
};

}  // namespace vellora::testing_support
