// UAPI "set" text and the "get" dump of a device that is not up.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/idle_tun.h"
#include "wg/device.h"

namespace tavrin::wg {
namespace {

using fakes::IdleTun;

// Builds 64 hex digits for a 32-byte key whose first 31 bytes are `fill` and whose last byte is
// `last`. For example, Hex(0xaa, 0x01) gives sixty-two 'a' characters followed by "01". Each key
// below uses a different last byte, so no two collide.
std::string Hex(uint8_t fill, uint8_t last) {
  char b[3];
  std::string s;
  for (int i = 0; i < 32; i++) {
    std::snprintf(b, sizeof b, "%02x", i == 31 ? last : fill);
    s += b;
  }
  return s;
}

class Uapi : public ::testing::Test {
 protected:
  // Each test gets a fresh device over an idle TUN. Get turns a failed dump into "<error>", so
  // comparisons fail visibly instead of throwing. Set returns the numeric error code, which is 0
  // on success.
  Uapi() : dev_(Device::Create(std::make_shared<IdleTun>(), NewUdpBind(), Logger{})) {}
  std::string Get() { return dev_->IpcGet().value_or("<error>"); }
  int Set(const std::string& text) { return IpcErrorCode(ErrOf(dev_->IpcSet(text))); }
  std::unique_ptr<Device> dev_;
};

// Only "private_key" depends on no derivation here: the dump repeats it as given.
const std::string kPriv = Hex(0x11, 0x40);
const std::string kPeer1 = Hex(0xaa, 0x01);
const std::string kPeer2 = Hex(0xbb, 0x02);
const std::string kPsk = Hex(0xcc, 0x03);

TEST_F(Uapi, SetThenDump) {
  ASSERT_EQ(Set("private_key=" + kPriv + "\nlisten_port=51820\nfwmark=7\n"
                "public_key=" + kPeer1 + "\npreshared_key=" + kPsk + "\nendpoint=192.0.2.1:51820\n"
                "persistent_keepalive_interval=25\nallowed_ip=10.0.0.9/24\nallowed_ip=fd00::1/128\n"
                "protocol_version=1\n"
                "public_key=" + kPeer2 + "\nendpoint=[2001:db8::1]:9\nallowed_ip=0.0.0.0/0\n"),
            0);
  EXPECT_EQ(Get(),
            "private_key=" + kPriv + "\nlisten_port=51820\nfwmark=7\n"
            "public_key=" + kPeer1 + "\npreshared_key=" + kPsk + "\nprotocol_version=1\n"
            "endpoint=192.0.2.1:51820\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
            "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=25\n"
            "allowed_ip=10.0.0.0/24\nallowed_ip=fd00::1/128\n"
            "public_key=" + kPeer2 + "\npreshared_key=" + std::string(64, '0') + "\nprotocol_version=1\n"
            "endpoint=[2001:db8::1]:9\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
            "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\nallowed_ip=0.0.0.0/0\n");
}

TEST_F(Uapi, PeerSetOperations) {
  ASSERT_EQ(Set("public_key=" + kPeer1 + "\nallowed_ip=10.0.0.1/32\nallowed_ip=10.0.0.2/32\n"
                "public_key=" + kPeer2 + "\nallowed_ip=10.0.0.3/32\n"), 0);
  // The same prefix moves to the peer that names it last.
  ASSERT_EQ(Set("public_key=" + kPeer2 + "\nallowed_ip=10.0.0.2/32\n"), 0);
  ASSERT_EQ(Set("public_key=" + kPeer1 + "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.5/32\n"), 0);
  std::string dump = Get();
  EXPECT_NE(dump.find("public_key=" + kPeer1), std::string::npos);
  EXPECT_EQ(dump.find("10.0.0.1/32"), std::string::npos);
  auto peer2At = dump.find("public_key=" + kPeer2);
  EXPECT_GT(dump.find("allowed_ip=10.0.0.2/32"), peer2At);
  EXPECT_GT(dump.find("allowed_ip=10.0.0.5/32"), dump.find("public_key=" + kPeer1));

  const std::string kPeer3 = Hex(0xdd, 0x04);
  // Without update_only this line would create peer 3, as the replace_peers step does below.
  ASSERT_EQ(Set("public_key=" + kPeer3 + "\nupdate_only=true\nallowed_ip=10.9.9.9/32\n"), 0);
  EXPECT_EQ(Get().find(kPeer3), std::string::npos) << "update_only never creates";

  ASSERT_EQ(Set("public_key=" + kPeer1 + "\nremove=true\n"), 0);
  dump = Get();
  EXPECT_EQ(dump.find(kPeer1), std::string::npos);
  EXPECT_EQ(dump.find("10.0.0.5/32"), std::string::npos) << "its routes go with it";

  // replace_peers clears every existing peer (peer 2 here) before the lines that follow it are
  // applied.
  ASSERT_EQ(Set("replace_peers=true\npublic_key=" + kPeer3 + "\n"), 0);
  dump = Get();
  EXPECT_EQ(dump.find(kPeer2), std::string::npos);
  EXPECT_NE(dump.find(kPeer3), std::string::npos);
}

TEST_F(Uapi, ZeroPrivateKeyClearsIt) {
  ASSERT_EQ(Set("private_key=" + kPriv + "\n"), 0);
  // Setting an all-zero private key removes the key, so the dump then omits the line.
  ASSERT_EQ(Set("private_key=" + std::string(64, '0') + "\n"), 0);
  EXPECT_EQ(Get().find("private_key="), std::string::npos);
}

TEST_F(Uapi, Errors) {
  const struct {
    std::string text;
    int errnoValue;
  } cases[] = {
      {"private_key=1234\n", 22},
      {"private_key=" + std::string(63, 'a') + "g\n", 22},
      {"listen_port=65536\n", 22},
      {"listen_port=-1\n", 22},
      {"fwmark=x\n", 22},
      {"replace_peers=yes\n", 22},
      {"a line without equals\n", 71},
      {"no_such_key=1\n", 22},
      {"public_key=" + kPeer1 + "\nno_such_key=1\n", 22},
      {"public_key=" + kPeer1 + "\nprotocol_version=2\n", 22},
      {"public_key=" + kPeer1 + "\nallowed_ip=10.0.0.0/33\n", 22},
      {"public_key=" + kPeer1 + "\nallowed_ip=10.0.0.0\n", 22},
      {"public_key=" + kPeer1 + "\nendpoint=example.com:1\n", 22},
      {"public_key=" + kPeer1 + "\npersistent_keepalive_interval=70000\n", 22},
      {"public_key=" + kPeer1 + "\nremove=1\n", 22},
      {"public_key=nothex\n", 22},
  };
  // A line without '=' yields 71; every other fault yields 22. The faults covered are a key that
  // is not 64 hex digits, a port outside 0..65535, booleans other than "true" ("yes", "1"),
  // unknown keys, protocol_version other than 1, a prefix of /33 or with no length, a hostname
  // endpoint, and a keepalive above 65535.
  for (const auto& c : cases) EXPECT_EQ(Set(c.text), c.errnoValue) << c.text;
  // Lines before the faulty one stay applied.
  EXPECT_EQ(Set("fwmark=3\nbad\nfwmark=4\n"), 71);
  // fwmark=4 comes after the bad line and is never reached, so 3 remains.
  EXPECT_NE(Get().find("fwmark=3\n"), std::string::npos);
}

TEST_F(Uapi, RequestsAndReplies) {
  // IpcHandle takes a "set=1" or "get=1" header and lines ending in an empty line. Its reply is
  // the dump, if any, then an errno line and an empty line. With no key set, the dump holds only
  // listen_port.
  EXPECT_EQ(dev_->IpcHandle("set=1\nlisten_port=4000\n\n"), "errno=0\n\n");
  EXPECT_EQ(dev_->IpcHandle("get=1\n\n"), "listen_port=4000\nerrno=0\n\n");
  EXPECT_EQ(dev_->IpcHandle("set=1\nlisten_port=x\n\n"), "errno=22\n\n");
  EXPECT_EQ(dev_->IpcHandle("frobnicate=1\n\n"), "errno=22\n\n");
}

}  // namespace
}  // namespace tavrin::wg
