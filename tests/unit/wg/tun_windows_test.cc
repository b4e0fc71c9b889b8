// The device's TUN interface over a Wintun adapter, against the stand-in wintun.dll beside
// this test program: packets the device writes reach the system's side and the reverse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "platform/wintun.h"
#include "support/wintun_standin_host.h"
#include "wg/os_error.h"
#include "wg/tun.h"

namespace tavrin::wg {
namespace {

namespace wintun = platform::wintun;
using wintun::standin::Host;

constexpr size_t kOffset = 16;  // room the device keeps for its header in front of a packet

std::vector<uint8_t> packet(size_t size, uint8_t first) {
  std::vector<uint8_t> p(size);
  std::iota(p.begin(), p.end(), first);
  return p;
}

class WintunTunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lib = wintun::Load();
    ASSERT_TRUE(lib.has_value()) << lib.error().message();
    lib_ = *lib;
    host_ = Host::Bind();
    ASSERT_TRUE(host_.bound()) << "the wintun.dll beside the test is not the stand-in";
    auto adapter = lib_->CreateAdapter(name_, "tavrin");
    ASSERT_TRUE(adapter.has_value()) << adapter.error().message();
    auto tun = OpenWintunTun(std::move(*adapter), 1420);
    ASSERT_TRUE(tun.has_value()) << tun.error().message();
    tun_ = *tun;
  }

  const std::string name_ = "tavrin-tun";
  // Keeps the DLL loaded, and with it the host side, after the device let go of it.
  std::shared_ptr<wintun::Library> lib_;
  Host host_;
  std::shared_ptr<Tun> tun_;
};

TEST_F(WintunTunTest, ReportsTheAdaptersNameAndTheMtuItWasGiven) {
  EXPECT_EQ(tun_->Name(), name_);
  EXPECT_EQ(tun_->MTU(), 1420);
}

TEST_F(WintunTunTest, WrittenPacketsReachTheSystemWithoutTheRoomInFront) {
  std::vector<std::vector<uint8_t>> sent = {packet(20, 1), packet(1420, 5)};
  std::vector<std::vector<uint8_t>> storage;
  std::vector<std::span<uint8_t>> bufs;
  for (const auto& p : sent) {
    storage.emplace_back(kOffset, 0xee);  // scribbled room that must not leave
    storage.back().insert(storage.back().end(), p.begin(), p.end());
  }
  for (auto& s : storage) bufs.emplace_back(s);
  auto n = tun_->Write(bufs, kOffset);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, sent.size());
  for (const auto& want : sent) EXPECT_EQ(host_.receive(name_), want);
}

TEST_F(WintunTunTest, PacketsFromTheSystemArriveAsOneBatchAtTheOffset) {
  std::vector<std::vector<uint8_t>> in = {packet(40, 0), packet(60, 3), packet(1280, 9)};
  for (const auto& p : in) ASSERT_TRUE(host_.send(name_, p));
  std::vector<std::vector<uint8_t>> storage(8, std::vector<uint8_t>(kOffset + 1500));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(bufs.size());
  auto n = tun_->Read(bufs, sizes, kOffset);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  ASSERT_EQ(*n, in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(std::vector<uint8_t>(bufs[i].begin() + kOffset, bufs[i].begin() + kOffset + sizes[i]), in[i]) << i;
  }
}

TEST_F(WintunTunTest, CloseEndsAWaitingRead) {
  Result<size_t> read = 0;
  std::jthread reader([&] {
    std::vector<uint8_t> storage(1500);
    std::span<uint8_t> buf(storage);
    size_t size = 0;
    read = tun_->Read(std::span(&buf, 1), std::span(&size, 1), 0);
  });
  Sleep(50);  // lets the reader start waiting; a Close before that must end it just the same
  ASSERT_TRUE(tun_->Close().has_value());
  reader.join();
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(Is(read.error(), ErrTunClosed));
}

// The device must fail, not spin, when the adapter disappears under it.
TEST_F(WintunTunTest, RemovedAdapterIsAnErrorThatDoesNotPass) {
  ASSERT_TRUE(host_.remove(L"tavrin-tun"));
  std::vector<uint8_t> storage(1500);
  std::span<uint8_t> buf(storage);
  size_t size = 0;
  auto read = tun_->Read(std::span(&buf, 1), std::span(&size, 1), 0);
  ASSERT_FALSE(read.has_value());
  EXPECT_FALSE(Is(read.error(), ErrTunClosed));
  EXPECT_FALSE(IsTransient(read.error()));
  EXPECT_TRUE(Is(read.error(), wintun::ErrAdapterGone));
}

TEST_F(WintunTunTest, TheAdapterGoesWithTheDevice) {
  EXPECT_TRUE(host_.info(name_).has_value());
  tun_.reset();
  EXPECT_FALSE(host_.info(name_).has_value());
}

}  // namespace
}  // namespace tavrin::wg
