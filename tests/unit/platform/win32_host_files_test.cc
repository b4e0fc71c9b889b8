// The Win32 halves of the host facts the daemon reads (addresses, trusted roots) and of its
// private log file, run under Windows or Wine.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/interface_addrs.h"
#include "platform/private_file.h"
#include "platform/root_store.h"

namespace tavrin::platform {
namespace {

TEST(Win32InterfaceAddrs, ListsTheLoopbackAddress) {
  auto addrs = InterfaceAddrs();
  ASSERT_TRUE(addrs.has_value()) << addrs.error().message();
  auto loopback = netip::Addr::Parse("127.0.0.1");
  ASSERT_TRUE(loopback.has_value());
  EXPECT_NE(std::find(addrs->begin(), addrs->end(), *loopback), addrs->end());
}

TEST(Win32RootStore, HoldsDerCertificates) {
  auto certs = SystemRootCertificates();
  ASSERT_TRUE(certs.has_value()) << certs.error().message();
  ASSERT_FALSE(certs->empty());
  // A DER certificate is one SEQUENCE whose long-form length covers exactly the rest.
  for (const std::string& der : *certs) {
    ASSERT_GE(der.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30);
    const auto lenBytes = static_cast<unsigned char>(der[1]);
    ASSERT_GE(lenBytes, 0x81);
    size_t len = 0;
    for (int i = 0; i < (lenBytes & 0x7f); ++i) len = len << 8 | static_cast<unsigned char>(der[2 + i]);
    EXPECT_EQ(len, der.size() - 2 - (lenBytes & 0x7f));
  }
}

TEST(Win32PrivateFile, AppendsAcrossOpens) {
  const auto dir = std::filesystem::temp_directory_path() / ("tavrin-private-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "log.txt").string();
  for (const char* line : {"first\n", "second\n"}) {
    auto f = OpenPrivateAppend(path);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    std::fputs(line, f->get());
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  in.close();
  EXPECT_EQ(got.str(), "first\nsecond\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavrin::platform
