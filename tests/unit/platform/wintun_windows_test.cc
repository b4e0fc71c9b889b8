// The Wintun layer against the stand-in wintun.dll that sits beside this test program: the
// loader's search rules, adapter creation and removal, and packets through the rings.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <thread>
#include <vector>

#include "base/format.h"
#include "platform/windows/windows_host.h"
#include "platform/wintun.h"
#include "support/wintun_standin_host.h"

namespace tavrin::platform::wintun {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using standin::Host;

// Bytes count up from first and wrap at 256, so packet(3, 254) is 254, 255, 0. Different starting
// bytes tell packets apart.
std::vector<uint8_t> packet(size_t size, uint8_t first) {
  std::vector<uint8_t> p(size);
  std::iota(p.begin(), p.end(), first);
  return p;
}

// Each test loads the library and binds Host, the test's control of the system's side of each
// adapter. SetUp stops the test if the loaded library has no such controls.
class WintunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lib = Load();
    ASSERT_TRUE(lib.has_value()) << lib.error().message();
    lib_ = *lib;
    host_ = Host::Bind();
    ASSERT_TRUE(host_.bound()) << "the wintun.dll beside the test is not the stand-in";
  }

  // A fresh adapter with a running session.
  void Start(const std::string& name, uint32_t capacity = kMinRingCapacity) {
    // Creates the adapter with tunnel type "tavrin" and keeps it in adapter_ while the session
    // runs.
    auto a = lib_->CreateAdapter(name, "tavrin");
    ASSERT_TRUE(a.has_value()) << a.error().message();
    adapter_ = *a;
    auto s = adapter_->StartSession(capacity);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    session_ = std::move(*s);
  }

  std::shared_ptr<Library> lib_;
  Host host_;
  std::shared_ptr<Adapter> adapter_;
  // Members are destroyed in reverse order, so session_ ends before adapter_ and lib_ are
  // released.
  std::unique_ptr<Session> session_;
};

TEST(WintunLoad, AbsentOrForeignLibraryIsAClearError) {
  struct Case {
    const char* file;
    const char* want;
  };
  // StartsWith is used because the message for a missing file ends with the system's error text.
  // version.dll exists in the system folder but lacks WintunCreateAdapter.
  const Case cases[] = {
      {"wintun-absent.dll",
       "wintun: cannot load wintun-absent.dll from the program's folder or the system folder "
       "(install the Wintun driver's wintun-absent.dll beside the program): "},
      // From the system folder, and no Wintun library.
      {"version.dll", "wintun: version.dll is not the Wintun library: it lacks WintunCreateAdapter"},
  };
  for (const Case& c : cases) {
    auto lib = Load(c.file);
    ASSERT_FALSE(lib.has_value()) << c.file;
    EXPECT_THAT(lib.error().message(), StartsWith(c.want));
  }
}

// A DLL planted in the current directory or on PATH is not picked up.
TEST(WintunLoad, IgnoresTheCurrentDirectoryAndPath) {
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  const auto beside = std::filesystem::path(self).parent_path();
  // The process id keeps parallel runs from sharing a folder.
  const auto planted = std::filesystem::temp_directory_path() / Format("tavrin-wintun-%d", int64_t{GetCurrentProcessId()});
  std::filesystem::create_directories(planted);
  // A copy of the library under a new name, present only in the planted folder, so Load can find
  // it only by searching the current directory or PATH.
  std::filesystem::copy_file(beside / "wintun.dll", planted / "wintun-planted.dll",
                             std::filesystem::copy_options::overwrite_existing);
  const auto cwd = std::filesystem::current_path();
  const wchar_t* oldPath = _wgetenv(L"PATH");
  // Built before PATH is changed, so the old value can be put back later.
  const std::wstring restorePath = L"PATH=" + std::wstring(oldPath ? oldPath : L"");
  std::filesystem::current_path(planted);
  _wputenv((L"PATH=" + planted.wstring()).c_str());
  auto lib = Load("wintun-planted.dll");
  const bool loaded = lib.has_value();
  // Assigning an error releases the Library and frees the DLL; Windows will not delete a file that
  // is still loaded.
  lib = Fail(std::string("released"));  // frees the DLL, if it came in, before it is removed
  // The directory and PATH are restored before the check, so a failing check still leaves the
  // process as it was.
  std::filesystem::current_path(cwd);
  _wputenv(restorePath.c_str());
  std::error_code ignored;
  std::filesystem::remove_all(planted, ignored);
  EXPECT_FALSE(loaded) << "wintun-planted.dll was loaded from the current directory or PATH";
}

TEST_F(WintunTest, CreatedAdapterHasNoFixedGuidAndGoesWithItsHandle) {
  const std::string name = "tavrin-life";
  auto a = lib_->CreateAdapter(name, "tavrin");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  auto info = host_.info(name);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(std::wstring(info->tunnelType), L"tavrin");
  // CreateAdapter passes no GUID to the library.
  EXPECT_FALSE(info->requestedGuid);
  EXPECT_EQ((*a)->Luid(), info->luid);

  // Opening and closing it again leaves it in place; closing the creator's handle removes it.
  auto opened = lib_->OpenAdapter(name);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  // Closing a handle from OpenAdapter leaves the adapter; only closing the creator's handle
  // removes it.
  opened->reset();
  EXPECT_TRUE(host_.info(name).has_value());
  a->reset();
  EXPECT_FALSE(host_.info(name).has_value());

  auto missing = lib_->OpenAdapter(name);
  ASSERT_FALSE(missing.has_value());
  // The message names the adapter; the system's error text follows.
  EXPECT_THAT(missing.error().message(), StartsWith("wintun: open adapter \"tavrin-life\": "));
}

// The session lives while its owner holds it; the adapter stays until the session is gone.
TEST_F(WintunTest, SessionKeepsItsAdapterAndEndsWithItsOwner) {
  // 0x100000 is a power of two within the bounds that WintunStartSession checks.
  Start("tavrin-session", 0x100000);
  auto info = host_.info("tavrin-session");
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->sessionRunning);
  EXPECT_EQ(info->ringCapacity, 0x100000u);
  // The session keeps its own reference to the adapter, so dropping adapter_ does not remove it.
  adapter_.reset();
  EXPECT_TRUE(host_.info("tavrin-session").has_value());
  // Ending the session drops the last reference, which closes the creating handle and removes the
  // adapter.
  session_.reset();
  EXPECT_FALSE(host_.info("tavrin-session").has_value());
}

TEST_F(WintunTest, RingCapacityTheDriverRefusesFailsTheStart) {
  auto a = lib_->CreateAdapter("tavrin-capacity", "tavrin");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  // Refused by the library's capacity check; the wrapper adds the adapter name to the error.
  auto s = (*a)->StartSession(kMinRingCapacity + 1);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(), StartsWith("wintun: start session on \"tavrin-capacity\": "));
}

TEST_F(WintunTest, PacketsCrossInBothDirectionsInOrder) {
  const std::string name = "tavrin-packets";
  Start(name);
  // Covers a small packet, a typical size and the largest allowed, each with a different first
  // byte.
  const std::vector<std::vector<uint8_t>> in = {packet(20, 1), packet(1280, 7), packet(kMaxPacketSize, 0)};
  for (const auto& p : in) ASSERT_TRUE(host_.send(name, p));
  std::vector<uint8_t> buf(kMaxPacketSize);
  for (const auto& want : in) {
    // TryReceive gives a Result holding an optional length; nullopt means nothing is queued, as
    // checked at the end.
    ASSERT_TRUE(session_->WaitReadable().has_value());
    auto got = session_->TryReceive(buf);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + **got), want);
  }
  auto empty = session_->TryReceive(buf);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());

  for (const auto& p : in) ASSERT_TRUE(session_->Send(p).has_value());
  // receive returns an empty vector when nothing is waiting.
  for (const auto& want : in) EXPECT_EQ(host_.receive(name), want);
  EXPECT_TRUE(host_.receive(name).empty());
}

TEST_F(WintunTest, PacketLongerThanTheBufferIsDroppedAndTheNextTaken) {
  const std::string name = "tavrin-long";
  Start(name);
  // The 1500-byte packet cannot fit the 1000-byte buffer. TryReceive discards it and returns the
  // next packet in the same call.
  ASSERT_TRUE(host_.send(name, packet(1500, 0)));
  ASSERT_TRUE(host_.send(name, packet(100, 9)));
  std::vector<uint8_t> buf(1000);
  auto got = session_->TryReceive(buf);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(*got, std::optional<size_t>(100));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 100), packet(100, 9));
}

// A full ring drops the packet and recovers once the system has taken what it held.
TEST_F(WintunTest, FullSendRingDropsUntilDrained) {
  const std::string name = "tavrin-full";
  Start(name);
  // Two maximum-size packets fit in a kMinRingCapacity ring but a third does not. Once the host
  // takes one, there is room again.
  const auto big = packet(kMaxPacketSize, 3);
  ASSERT_TRUE(session_->Send(big).has_value());
  ASSERT_TRUE(session_->Send(big).has_value());
  auto full = session_->Send(big);
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(Is(full.error(), ErrRingFull));
  EXPECT_EQ(host_.receive(name), big);
  EXPECT_TRUE(session_->Send(big).has_value());
}

TEST_F(WintunTest, InvalidPacketSizesAreRefusedBeforeTheDriver) {
  Start("tavrin-sizes");
  // Zero bytes and one byte over kMaxPacketSize are both refused, with the size in the message.
  for (size_t size : {size_t{0}, kMaxPacketSize + 1}) {
    auto st = session_->Send(packet(size, 0));
    ASSERT_FALSE(st.has_value()) << size;
    EXPECT_THAT(st.error().message(), HasSubstr(Format("packet of %d bytes", int64_t(size))));
  }
}

TEST_F(WintunTest, CloseWakesAWaitingReaderAndEndsTheSession) {
  Start("tavrin-close");
  Status waited;
  std::jthread reader([&] { waited = session_->WaitReadable(); });
  // If Close happens before the reader starts waiting, the wait must still end with
  // ErrSessionClosed.
  Sleep(50);  // lets the reader start waiting; a Close before that must end it just the same
  session_->Close();
  reader.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(Is(waited.error(), ErrSessionClosed));
  std::vector<uint8_t> buf(100);
  EXPECT_TRUE(Is(session_->TryReceive(buf).error(), ErrSessionClosed));
  EXPECT_TRUE(Is(session_->Send(packet(20, 0)).error(), ErrSessionClosed));
  // A second Close on an ended session is allowed.
  session_->Close();
}

TEST_F(WintunTest, AdapterRemovedUnderTheSessionIsReportedEachWay) {
  const std::string name = "tavrin-removed";
  Start(name);
  // Removal wakes the read event, so WaitReadable succeeds; the next receive and send then report
  // ErrAdapterGone.
  ASSERT_TRUE(host_.remove(Widen(name).c_str()));
  ASSERT_TRUE(session_->WaitReadable().has_value());
  std::vector<uint8_t> buf(100);
  EXPECT_TRUE(Is(session_->TryReceive(buf).error(), ErrAdapterGone));
  EXPECT_TRUE(Is(session_->Send(packet(20, 0)).error(), ErrAdapterGone));
}

TEST_F(WintunTest, DriverVersionAndDeleteAreForwarded) {
  // The value the loaded library returns for the running driver version, passed through unchanged.
  EXPECT_EQ(lib_->RunningDriverVersion(), 0x0000000Eu);
  // Deleting the driver succeeds only while no adapter exists.
  EXPECT_TRUE(lib_->DeleteDriver().has_value());
  auto a = lib_->CreateAdapter("tavrin-in-use", "tavrin");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  auto st = lib_->DeleteDriver();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), StartsWith("wintun: delete driver: "));
}

}  // namespace
}  // namespace tavrin::platform::wintun
