// Shared helpers of the orbit tests: a scratch directory, file reading, SDK log set-up.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "stratum/orbit/log/sdk_log.h"

namespace orbit::testing {

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::filesystem::path ScratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orbit-test-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  return made ? std::filesystem::path(made) : std::filesystem::path();
}

// Puts the SDK log into a scratch file for one test and turns it off afterwards.
class SdkLogTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = ScratchDir(); }
  void TearDown() override {
    (void)log::Configure(log::Settings{});
    std::filesystem::remove_all(dir_);
  }
  // Opens the log in the scratch directory with `s` (file name defaulted there).
  void OpenLog(log::Settings s) {
    s.log_enabled = true;
    s.log_file_name = (dir_ / "orbit-sdk.log").string();
    auto st = log::Configure(s);
    ASSERT_TRUE(st.ok()) << st.error().text();
  }
  std::string LogText() const { return ReadFile(dir_ / "orbit-sdk.log"); }

  std::filesystem::path dir_;
};

}  // namespace orbit::testing
