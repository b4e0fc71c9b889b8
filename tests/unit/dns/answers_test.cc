// Mesh answers written straight from the datagram say what the full path says, and every other
// query is left to the full path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "dns/answers.h"
#include "dns/magicdns.h"

namespace tavrin::dns {
namespace {

// Each Write replaces the stored bytes, so reply holds the last message written.
class Capture : public ReplyWriter {
 public:
  void Write(std::span<const uint8_t> wire) override { reply.assign(wire.begin(), wire.end()); }
  std::vector<uint8_t> reply;
};

std::vector<uint8_t> QueryWire(const std::string& name, ldns_rr_type type, bool edns) {
  // The query asks for class IN with RD and CD set; the comparison then checks that both paths
  // treat these flags alike.
  Pkt q(ldns_pkt_query_new(ldns_dname_new_frm_str(name.c_str()), type, LDNS_RR_CLASS_IN, LDNS_RD | LDNS_CD));
  // A fixed ID makes replies from the two paths comparable as text.
  ldns_pkt_set_id(q.get(), 0x4242);
  // EDNS rows add an OPT record advertising 1232 bytes, so the two paths must also agree on how
  // they answer it.
  if (edns) ldns_pkt_set_edns_udp_size(q.get(), 1232);
  return Pack(q.get()).value();
}

// The message as text, without the lines that depend on how it was written (its size).
std::string Describe(const std::vector<uint8_t>& wire) {
  auto msg = Unpack(wire);
  if (!msg) return "unparsable: " + msg.error().message();
  // The istringstream copies the text, so the buffer from ldns can be freed right away.
  char* text = ldns_pkt2str(msg->get());
  std::istringstream lines(text);
  std::free(text);
  std::string out, line;
  // Size and timing lines differ between otherwise equal messages, so they are dropped before
  // comparing.
  while (std::getline(lines, line))
    if (!line.starts_with(";; MSG SIZE") && !line.starts_with(";; WHEN") && !line.starts_with(";; Query time"))
      out += line + "\n";
  return out;
}

class AnswerQueryTest : public ::testing::Test {
 protected:
  // Names go in through the resolver, which holds the same netMap, so the fast path and the full
  // path read one map.
  AnswerQueryTest() { resolver.UpdateNetMap({{"Laptop", "100.64.0.7"}, {"v6host", "fd7a:115c::5"}}); }
  // Returns the length of the reply written into out, or 0 when the query is left to the full
  // path.
  size_t Fast(const std::vector<uint8_t>& query) { return netMap->Answer(query, out); }

  std::shared_ptr<NetMap> netMap = std::make_shared<NetMap>(std::vector<std::string>{}, "mesh.internal");
  MagicDNS resolver{"127.0.0.1:0", netMap};
  std::array<uint8_t, 1024> out{};
};

TEST_F(AnswerQueryTest, SaysWhatTheFullPathSays) {
  const struct {
    std::string name;
    ldns_rr_type type;
    bool edns;
  } cases[] = {
      {"laptop.mesh.internal.", LDNS_RR_TYPE_A, false},
      {"LapTop.Mesh.internal.", LDNS_RR_TYPE_A, true},
      {"v6host.mesh.internal.", LDNS_RR_TYPE_AAAA, false},
      {"V6HOST.mesh.internal.", LDNS_RR_TYPE_AAAA, false},
      {"laptop.mesh.internal.", LDNS_RR_TYPE_AAAA, false},
      {"unknown.mesh.internal.", LDNS_RR_TYPE_A, true},
      {"mesh.internal.", LDNS_RR_TYPE_A, false},
      {"7.0.64.100.in-addr.arpa.", LDNS_RR_TYPE_PTR, false},
      {"7.0.64.100.IN-ADDR.arpa.", LDNS_RR_TYPE_PTR, true},
      {"9.9.9.100.in-addr.arpa.", LDNS_RR_TYPE_PTR, false},
      {"1.7.0.64.100.in-addr.arpa.", LDNS_RR_TYPE_PTR, false},
      {"100.in-addr.arpa.", LDNS_RR_TYPE_PTR, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " type " + std::to_string(c.type) + (c.edns ? " with EDNS" : ""));
    const auto query = QueryWire(c.name, c.type, c.edns);
    const size_t n = Fast(query);
    // Every row here, including names with no record, must be answered from the datagram.
    ASSERT_GT(n, 0u) << "left to the full path";
    Capture full;
    resolver.handleQuery(full, Unpack(query).value().get());
    // Only the first n bytes of out belong to the reply.
    EXPECT_EQ(Describe({out.begin(), out.begin() + static_cast<ptrdiff_t>(n)}), Describe(full.reply));
  }
}

TEST_F(AnswerQueryTest, LeavesEverythingElseToTheFullPath) {
  const auto base = QueryWire("laptop.mesh.internal.", LDNS_RR_TYPE_A, false);
  // The query has no EDNS record, so its last two bytes are the question's class, which follows
  // the name and the two-byte type.
  const size_t classAt = base.size() - 2;
  // Overwrites bytes in a copy of base. Offsets 2, 4 and 6 fall in the 12-byte DNS header: the
  // first flags byte, the question count and the answer count.
  auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
    auto q = base;
    std::copy(bytes.begin(), bytes.end(), q.begin() + static_cast<ptrdiff_t>(at));
    return q;
  };
  auto trailing = base;
  trailing.push_back(0);
  auto underscore = QueryWire("lap_top.mesh.internal.", LDNS_RR_TYPE_A, false);
  auto pointer = base;  // a question naming itself by a pointer
  pointer.resize(12);
  // 0xC0 0x0C is a compression pointer to offset 12, where the name would begin, followed by type
  // A and class IN.
  pointer.insert(pointer.end(), {0xC0, 0x0C, 0, 1, 0, 1});
  const struct {
    const char* name;
    std::vector<uint8_t> query;
  } cases[] = {
      {"a name elsewhere", QueryWire("example.com.", LDNS_RR_TYPE_A, false)},
      {"another type", QueryWire("laptop.mesh.internal.", LDNS_RR_TYPE_TXT, false)},
      {"a reverse name outside 100/8", QueryWire("1.0.0.10.in-addr.arpa.", LDNS_RR_TYPE_PTR, false)},
      {"a response", with(2, {0x80})},
      {"another opcode", with(2, {0x10})},
      {"two questions", with(4, {0, 2})},
      {"an answer record", with(6, {0, 1})},
      {"another class", with(classAt, {0, 3})},
      {"cut short", {base.begin(), base.end() - 1}},
      {"bytes after the question", trailing},
      {"a label to escape", underscore},
      {"a compressed question", pointer},
      {"only a header", {base.begin(), base.begin() + 12}},
  };
  // Each query must be declined with 0, leaving out untouched as the reply.
  for (const auto& c : cases) EXPECT_EQ(Fast(c.query), 0u) << c.name;
}

TEST_F(AnswerQueryTest, NoDomainNoMeshNames) {
  // With an empty domain no name counts as a mesh name, even one present in the map.
  auto bare = std::make_shared<NetMap>(std::vector<std::string>{}, "");
  bare->Update({{"laptop", "100.64.0.7"}});
  EXPECT_EQ(bare->Answer(QueryWire("laptop.", LDNS_RR_TYPE_A, false), out), 0u);
}

}  // namespace
}  // namespace tavrin::dns
