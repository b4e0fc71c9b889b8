#include "platform/executable.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tavrin::platform {
namespace {

// What `install` points the service at when no program is named: this test's own file.
TEST(CurrentExecutable, IsTheRunningProgram) {
  auto self = CurrentExecutable();
  ASSERT_TRUE(self) << self.error().message();
  std::filesystem::path path(*self);
  EXPECT_TRUE(path.is_absolute()) << *self;
  EXPECT_EQ(path.stem().string(), "unit_platform");
  EXPECT_TRUE(std::filesystem::is_regular_file(path)) << *self;
}

}  // namespace
}  // namespace tavrin::platform
