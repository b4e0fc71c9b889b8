/*
 * Tests parseStatus on a device dump. Lines belong to a peer only after a public_key line, so
 * interface keys before it are ignored. CRLF endings are trimmed, and unknown keys and lines
 * without = are skipped.
 */
#include <gtest/gtest.h>

#include "engine/status_dump.h"

namespace tavrin::engine {
namespace {

TEST(StatusDump, PeersOnlyInDeviceOrder) {
  // Numbers that do not parse or that overflow, such as 12x and the twenty-digit rx_bytes, come
  // back as 0, while a leading + is accepted.
  std::string dump =
      "private_key=e84a434e8025528aa827bf948ab185d24c759e875b0d99ac2c4321db3df85971\n"
      "listen_port=41641\n"
      "public_key=b85996fecc9c7f1fc6d2572a76eda11d59bcd20be8e543b15ce4bd85a8e75a33\r\n"
      "endpoint=192.0.2.7:51820\r\n"
      "last_handshake_time_sec=1767225600\n"
      "last_handshake_time_nsec=90\n"
      "tx_bytes=1024\n"
      "rx_bytes=+2048\n"
      "persistent_keepalive_interval=25\n"
      "allowed_ip=100.64.0.2/32\n"
      "a line without an equals sign\n"
      "public_key=58402e695ba1772b1cc9309755f043251ea77fdcf10fbe63989ceb7e19321376\n"
      "last_handshake_time_sec=0\n"
      "tx_bytes=12x\n"
      "rx_bytes=99999999999999999999\n"
      "endpoint=\n"
      "protocol_version=1";
  std::vector<PeerStatus> want{
      {"b85996fecc9c7f1fc6d2572a76eda11d59bcd20be8e543b15ce4bd85a8e75a33", "192.0.2.7:51820", 1767225600, 1024,
       2048},
      {"58402e695ba1772b1cc9309755f043251ea77fdcf10fbe63989ceb7e19321376", "", 0, 0, 0},
  };
  auto got = parseStatus(dump);
  EXPECT_EQ(got, want);
  ASSERT_EQ(got.size(), 2u);
  // Here HasHandshake is true only for the peer with a nonzero handshake time.
  EXPECT_TRUE(got[0].HasHandshake());
  EXPECT_FALSE(got[1].HasHandshake());
}

TEST(StatusDump, NoPeers) {
  // A dump with no public_key line, like an empty dump, yields no peers.
  EXPECT_TRUE(parseStatus("private_key=00\nlisten_port=1\n").empty());
  EXPECT_TRUE(parseStatus("").empty());
}

}  // namespace
}  // namespace tavrin::engine
