#pragma once
// A test fixture that points the application cache directory at a fresh
// temporary directory for each test and removes it afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace vespra::testing {

class TempCacheDir : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("vespra_test_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        ::setenv("VESPRABROWSER_CACHE_DIR", root_.c_str(), 1);
    }
    void TearDown() override {
        std::filesystem::remove_all(root_);
        ::unsetenv("VESPRABROWSER_CACHE_DIR");
    }

    std::filesystem::path root_;
};

}  // namespace vespra::testing
