/*
 * Drives MagicDNS::handleQuery directly, with no listening socket, and checks the single reply it
 * writes for each query. Resolver builds a resolver over a fresh NetMap with two fixed names and a
 * chosen upstream list. Ask captures the written bytes and unpacks them. TestUpstream counts the
 * queries that reach it, which tells local answers from forwarded ones. Cases cover local answers
 * and their header flags, an empty question section, upstream failure and ordering, and an empty
 * domain.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dns/magicdns.h"
#include "dns/names.h"
#include "test_upstream.h"

namespace tavrin::dns {
namespace {

using testing::TestUpstream;

// Every reply must echo this ID.
constexpr uint16_t kId = 0x4242;

class CapturingWriter : public ReplyWriter {
 public:
  // Every write is kept, so Ask can check that exactly one reply was written.
  void Write(std::span<const uint8_t> wire) override { writes.emplace_back(wire.begin(), wire.end()); }
  std::vector<std::vector<uint8_t>> writes;
};

Pkt Query(const std::string& name, ldns_rr_type type) {
  Pkt q(ldns_pkt_query_new(ldns_dname_new_frm_str(name.c_str()), type, LDNS_RR_CLASS_IN, LDNS_RD | LDNS_CD));
  ldns_pkt_set_id(q.get(), kId);
  return q;
}

std::string RdataText(const ldns_rr* rr) {
  char* text = ldns_rdf2str(ldns_rr_rdf(rr, 0));
  std::string out(text);
  free(text);
  return out;
}

// msg is null when no reply was written or the bytes did not unpack; tests assert on it before
// using the readers.
struct Reply {
  Pkt msg;
  ldns_pkt_rcode rcode() const { return ldns_pkt_get_rcode(msg.get()); }
  size_t answers() const { return ldns_pkt_ancount(msg.get()); }
  const ldns_rr* answer(size_t i) const { return ldns_rr_list_rr(ldns_pkt_answer(msg.get()), i); }
};

class HandleQueryTest : public ::testing::Test {
 protected:
  // One resolver per upstream list; none of them listens, handleQuery is called directly.
  std::unique_ptr<MagicDNS> Resolver(std::vector<std::string> upstreams, std::string domain = "mesh.internal") {
    auto r = std::make_unique<MagicDNS>("127.0.0.1:0", std::make_shared<NetMap>(std::move(upstreams), domain));
    // Names are entered in mixed case (Laptop), while answers are expected in lower case.
    r->UpdateNetMap({{"Laptop", "100.64.0.7"}, {"v6host", "fd7a:115c::5"}});
    return r;
  }

  Reply Ask(MagicDNS& r, const ldns_pkt* query) {
    CapturingWriter w;
    r.handleQuery(w, query);
    EXPECT_EQ(w.writes.size(), 1u) << "exactly one reply";
    if (w.writes.empty()) return {};
    auto msg = Unpack(w.writes[0]);
    EXPECT_TRUE(msg.has_value());
    // An unpack failure yields a null msg, which the caller's ASSERT_TRUE(reply.msg) catches.
    return Reply{msg ? std::move(*msg) : nullptr};
  }

  // Answers every forwarded query with a TXT record reading "upstream", whatever type was asked;
  // its count is read before and after each row.
  TestUpstream upstream;
};

TEST_F(HandleQueryTest, AnswersMeshAndReverseNamesAndForwardsTheRest) {
  struct Case {
    std::string name;
    ldns_rr_type type;
    ldns_pkt_rcode rcode;
    std::optional<ldns_rr_type> answerType;  // none: no answer
    std::string owner, rdata;
    bool forwarded;
  };
  // A mesh name with no record of the asked type gets NXDOMAIN rather than an empty NOERROR. So do
  // the bare domain and a reverse name that is absent from the map or shorter than four labels.
  // evilmesh.internal shows that the domain must match whole labels.
  const Case cases[] = {
      {"laptop.mesh.internal.", LDNS_RR_TYPE_A, LDNS_RCODE_NOERROR, LDNS_RR_TYPE_A, "laptop.mesh.internal.",
       "100.64.0.7", false},
      // Answers carry the lower-cased name, whatever the question's spelling.
      {"LAPTOP.MESH.INTERNAL.", LDNS_RR_TYPE_A, LDNS_RCODE_NOERROR, LDNS_RR_TYPE_A, "laptop.mesh.internal.",
       "100.64.0.7", false},
      {"LapTop.Mesh.internal.", LDNS_RR_TYPE_A, LDNS_RCODE_NOERROR, LDNS_RR_TYPE_A, "laptop.mesh.internal.",
       "100.64.0.7", false},
      {"V6Host.MESH.Internal.", LDNS_RR_TYPE_AAAA, LDNS_RCODE_NOERROR, LDNS_RR_TYPE_AAAA, "v6host.mesh.internal.",
       "fd7a:115c::5", false},
      {"laptop.mesh.internal.", LDNS_RR_TYPE_AAAA, LDNS_RCODE_NXDOMAIN, std::nullopt, "", "", false},
      {"v6host.mesh.internal.", LDNS_RR_TYPE_AAAA, LDNS_RCODE_NOERROR, LDNS_RR_TYPE_AAAA, "v6host.mesh.internal.",
       "fd7a:115c::5", false},
      {"v6host.mesh.internal.", LDNS_RR_TYPE_A, LDNS_RCODE_NXDOMAIN, std::nullopt, "", "", false},
      {"unknown.mesh.internal.", LDNS_RR_TYPE_A, LDNS_RCODE_NXDOMAIN, std::nullopt, "", "", false},
      {"mesh.internal.", LDNS_RR_TYPE_A, LDNS_RCODE_NXDOMAIN, std::nullopt, "", "", false},
      {"7.0.64.100.in-addr.arpa.", LDNS_RR_TYPE_PTR, LDNS_RCODE_NOERROR, LDNS_RR_TYPE_PTR,
       "7.0.64.100.in-addr.arpa.", "laptop.mesh.internal.", false},
      {"7.0.64.100.IN-ADDR.ARPA.", LDNS_RR_TYPE_PTR, LDNS_RCODE_NOERROR, LDNS_RR_TYPE_PTR,
       "7.0.64.100.in-addr.arpa.", "laptop.mesh.internal.", false},
      {"9.9.9.100.in-addr.arpa.", LDNS_RR_TYPE_PTR, LDNS_RCODE_NXDOMAIN, std::nullopt, "", "", false},
      {"100.in-addr.arpa.", LDNS_RR_TYPE_PTR, LDNS_RCODE_NXDOMAIN, std::nullopt, "", "", false},
      // Other types for mesh names, other names, and reverse names outside 100/8 go upstream.
      {"laptop.mesh.internal.", LDNS_RR_TYPE_TXT, LDNS_RCODE_NOERROR, LDNS_RR_TYPE_TXT, "laptop.mesh.internal.",
       "\"upstream\"", true},
      {"example.com.", LDNS_RR_TYPE_A, LDNS_RCODE_NOERROR, LDNS_RR_TYPE_TXT, "example.com.", "\"upstream\"", true},
      {"evilmesh.internal.", LDNS_RR_TYPE_A, LDNS_RCODE_NOERROR, LDNS_RR_TYPE_TXT, "evilmesh.internal.",
       "\"upstream\"", true},
      {"1.0.0.10.in-addr.arpa.", LDNS_RR_TYPE_PTR, LDNS_RCODE_NOERROR, LDNS_RR_TYPE_TXT, "1.0.0.10.in-addr.arpa.",
       "\"upstream\"", true},
  };
  auto resolver = Resolver({upstream.Address()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " type " + std::to_string(c.type));
    // Taking the difference per row keeps earlier forwards from counting against this row.
    const int asked = upstream.Queries();
    const Pkt query = Query(c.name, c.type);
    const Reply reply = Ask(*resolver, query.get());
    ASSERT_TRUE(reply.msg);
    EXPECT_EQ(upstream.Queries() - asked, c.forwarded ? 1 : 0);
    EXPECT_EQ(reply.rcode(), c.rcode);
    EXPECT_EQ(ldns_pkt_id(reply.msg.get()), kId);
    // QR is set in the reply, and RD and CD are copied from the query.
    EXPECT_TRUE(ldns_pkt_qr(reply.msg.get()));
    EXPECT_TRUE(ldns_pkt_rd(reply.msg.get()));
    EXPECT_TRUE(ldns_pkt_cd(reply.msg.get()));
    ASSERT_EQ(ldns_pkt_qdcount(reply.msg.get()), 1);
    // The question comes back as asked, so a resolver matching its spelling accepts the reply.
    EXPECT_EQ(NameText(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(reply.msg.get()), 0))), c.name);
    if (!c.forwarded) {
      // Local answers claim neither authority nor recursion available.
      EXPECT_FALSE(ldns_pkt_aa(reply.msg.get()));
      EXPECT_FALSE(ldns_pkt_ra(reply.msg.get()));
    }
    if (!c.answerType) {
      EXPECT_EQ(reply.answers(), 0u);
      continue;
    }
    ASSERT_EQ(reply.answers(), 1u);
    const ldns_rr* rr = reply.answer(0);
    EXPECT_EQ(ldns_rr_get_type(rr), *c.answerType);
    EXPECT_EQ(NameText(ldns_rr_owner(rr)), c.owner);
    EXPECT_EQ(RdataText(rr), c.rdata);
    if (!c.forwarded) {
      // Local answers carry kAnswerTTL; forwarded ones keep whatever the upstream set.
      EXPECT_EQ(ldns_rr_ttl(rr), kAnswerTTL);
    }
  }
}

TEST_F(HandleQueryTest, ARequestWithoutAQuestionGetsAnEmptySuccess) {
  auto resolver = Resolver({upstream.Address()});
  // A bare packet has no question. The expected reply is NOERROR with an empty question section
  // and nothing forwarded.
  Pkt query(ldns_pkt_new());
  ldns_pkt_set_id(query.get(), kId);
  ldns_pkt_set_rd(query.get(), true);
  const Reply reply = Ask(*resolver, query.get());
  ASSERT_TRUE(reply.msg);
  EXPECT_EQ(reply.rcode(), LDNS_RCODE_NOERROR);
  EXPECT_EQ(ldns_pkt_id(reply.msg.get()), kId);
  EXPECT_TRUE(ldns_pkt_qr(reply.msg.get()));
  EXPECT_EQ(ldns_pkt_qdcount(reply.msg.get()), 0);
  EXPECT_EQ(reply.answers(), 0u);
  EXPECT_EQ(upstream.Queries(), 0);
}

TEST_F(HandleQueryTest, ServfailWhenNoUpstreamAnswers) {
  // A closed port on loopback refuses at once; a silent upstream runs out the time limit.
  TestUpstream silent(TestUpstream::Mode::kSilent);
  std::string closed;
  {
    // The upstream is destroyed at the end of this block, leaving its address as a port with
    // nothing behind it.
    TestUpstream gone;
    closed = gone.Address();
  }
  // Empty list, closed port, closed then silent, and an unparsable address: each must end in
  // SERVFAIL with no answer.
  const std::vector<std::vector<std::string>> lists = {{}, {closed}, {closed, silent.Address()}, {"not-an-address"}};
  for (const auto& upstreams : lists) {
    SCOPED_TRACE(::testing::PrintToString(upstreams));
    auto resolver = Resolver(upstreams);
    const Pkt query = Query("example.com.", LDNS_RR_TYPE_A);
    const Reply reply = Ask(*resolver, query.get());
    ASSERT_TRUE(reply.msg);
    EXPECT_EQ(reply.rcode(), LDNS_RCODE_SERVFAIL);
    EXPECT_EQ(reply.answers(), 0u);
  }
  // Only the third list contains the silent upstream, so it sees one query; the refused closed
  // port before it does not stop the next one from being tried.
  EXPECT_EQ(silent.Queries(), 1);
}

TEST_F(HandleQueryTest, TriesUpstreamsInOrderUntilOneAnswers) {
  TestUpstream silent(TestUpstream::Mode::kSilent);
  TestUpstream later;
  // The silent upstream is tried first and times out, the default upstream answers, and later is
  // never reached.
  auto resolver = Resolver({silent.Address(), upstream.Address(), later.Address()});
  const Pkt query = Query("example.com.", LDNS_RR_TYPE_MX);
  const Reply reply = Ask(*resolver, query.get());
  ASSERT_TRUE(reply.msg);
  EXPECT_EQ(reply.rcode(), LDNS_RCODE_NOERROR);
  EXPECT_EQ(reply.answers(), 1u);
  EXPECT_EQ(silent.Queries(), 1);
  EXPECT_EQ(upstream.Queries(), 1);
  EXPECT_EQ(later.Queries(), 0);
}

TEST_F(HandleQueryTest, WithoutADomainEverythingIsForwarded) {
  // An empty domain turns off local answering, so even a name in the map goes upstream and comes
  // back as the upstream's TXT.
  auto resolver = Resolver({upstream.Address()}, "");
  const Pkt query = Query("laptop.mesh.internal.", LDNS_RR_TYPE_A);
  const Reply reply = Ask(*resolver, query.get());
  ASSERT_TRUE(reply.msg);
  EXPECT_EQ(upstream.Queries(), 1);
  ASSERT_EQ(reply.answers(), 1u);
  EXPECT_EQ(ldns_rr_get_type(reply.answer(0)), LDNS_RR_TYPE_TXT);
}

}  // namespace
}  // namespace tavrin::dns
