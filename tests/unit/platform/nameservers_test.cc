/*
 * Tests NameserversFromFile against resolv.conf-style files written to a temporary path for each
 * test. The tests check which lines yield a server, how each address is rendered with port 53, and
 * what an overlong line, a missing file and an empty file give. The fixture builds the path from
 * the run's random seed and the test's name, so separate tests and parallel runs never share a
 * file. It deletes the file when the test ends.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/platform.h"

namespace tavrin::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Nameservers : public ::testing::Test {
 protected:
  // Binary mode lets a "\r\n" reach the parser unchanged. The temporary ofstream is flushed and
  // closed at the end of the statement, so the file is complete before its path is returned.
  std::string write(const std::string& text) {
    std::ofstream(path_, std::ios::binary) << text;
    return path_.string();
  }
  // If no file was ever written, std::filesystem::remove returns false rather than throwing, so
  // tests that never call write end cleanly.
  ~Nameservers() override { std::filesystem::remove(path_); }

 private:
  std::filesystem::path path_ = std::filesystem::temp_directory_path() /
                                ("resolv-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(Nameservers, KeepsParsableNameserverLinesInOrder) {
  auto path = write(
      "# generated\n"
      "nameserver 10.0.0.1\n"
      "nameserver fe80::1\n"
      "nameserver bogus\n"
      "#nameserver 10.0.0.9\n"
      "nameserver\n"
      "search example.org\n"
      "  nameserver\t192.0.2.53   extra\r\n"
      "Nameserver 10.0.0.7\n"
      "nameserver fe80::2%eth0\n"
      "nameserver 10.0.0.1\n");
  EXPECT_THAT(NameserversFromFile(path), ElementsAre("10.0.0.1:53", "[fe80::1]:53", "192.0.2.53:53",
                                                     "[fe80::2%eth0]:53", "10.0.0.1:53"));
}

TEST_F(Nameservers, StopsAtAnOverlongLine) {
  // The comment line is over 70 KiB long. Only the server before it is kept, so reading ends at
  // that line rather than skipping it.
  auto path = write("nameserver 10.0.0.1\n# " + std::string(70 * 1024, 'x') + "\nnameserver 10.0.0.2\n");
  EXPECT_THAT(NameserversFromFile(path), ElementsAre("10.0.0.1:53"));
}

TEST_F(Nameservers, MissingFileGivesNone) {
  EXPECT_THAT(NameserversFromFile("/nonexistent/resolv.conf"), IsEmpty());
  EXPECT_THAT(NameserversFromFile(write("")), IsEmpty());
}

}  // namespace
}  // namespace tavrin::platform
