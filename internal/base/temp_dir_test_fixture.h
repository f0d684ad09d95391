// A fresh directory under /tmp for each test of the foundation's own tests,
// removed with all it holds afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace base::testing {

class TempDirTest : public ::testing::Test {
 protected:
  // The directory is named /tmp/<prefix>XXXXXX.
  explicit TempDirTest(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override {
    std::string tmpl = "/tmp/" + prefix_ + "XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string dir_;

 private:
  std::string prefix_;
};

}  // namespace base::testing
