/*
 * Table tests for the mesh name helpers. The MeshName rows expect letters and digits to be kept in
 * lower case and every other character to become a hyphen, with hyphen runs collapsed, edge
 * hyphens and empty labels dropped, and the cleaned domain appended. meshFQDN gives the same name
 * with a trailing dot. extractIPFromPTR must reverse exactly four labels, and inZone must match
 * whole trailing labels only.
 */
#include <gtest/gtest.h>

#include "dns/names.h"

namespace tavrin::dns {
namespace {

TEST(MeshName, CleansHostNamesUnderTheDomain) {
  struct Case {
    std::string host, domain, want;
  };
  // Each row is host, domain and expected result. The host equal to the domain still gets the
  // domain appended, so a host must have a label before the domain. The last two rows show that an
  // existing suffix counts only when it starts at a label boundary. An empty or dot-only host or
  // domain gives an empty string.
  const Case cases[] = {
      {"My Laptop", "mesh.internal", "my-laptop.mesh.internal"},
      {"db_01.Office", "mesh.internal", "db-01.office.mesh.internal"},
      {"host.mesh.internal.", "mesh.internal", "host.mesh.internal"},
      {"HOST.MESH.INTERNAL", "mesh.internal", "host.mesh.internal"},
      {"x_.mesh.internal", "mesh.internal", "x.mesh.internal"},
      {"___", "mesh.internal", ""},
      {"mesh.internal", "mesh.internal", "mesh.internal.mesh.internal"},
      {"  Web--Server  ", "mesh.internal", "web-server.mesh.internal"},
      {"-lead.-trail-", "mesh.internal", "lead.trail.mesh.internal"},
      {"a..b", "mesh.internal", "a.b.mesh.internal"},
      {"\xc3\xbc" "n" "\xc3\xaf" "code name", "mesh.internal", "n-code-name.mesh.internal"},
      {"", "mesh.internal", ""},
      {".", "mesh.internal", ""},
      {"box", " Mesh.Internal. ", "box.mesh.internal"},
      {"box", "", ""},
      {"box", ".", ""},
      {"box.corp.example", "corp.example", "box.corp.example"},
      {"boxcorp.example", "corp.example", "boxcorp.example.corp.example"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MeshName(c.host, c.domain), c.want) << "host " << c.host << " domain " << c.domain;
  }
}

TEST(MeshFQDN, KeepsTheTrailingDot) {
  EXPECT_EQ(meshFQDN("My Laptop", "mesh.internal"), "my-laptop.mesh.internal.");
  EXPECT_EQ(meshFQDN("host.mesh.internal.", "mesh.internal"), "host.mesh.internal.");
}

// The labels are reversed without checking that they are numbers, as the a.b.c.d row shows. Any
// name other than four labels, alone or followed by exactly in-addr.arpa, gives an empty string.
TEST(ExtractIPFromPTR, ReversesTheFourLabelsOfAnAddress) {
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"4.3.2.100.in-addr.arpa.", "100.2.3.4"},
      {"7.0.64.100.in-addr.arpa.", "100.64.0.7"},
      {"a.b.c.d", "d.c.b.a"},
      {"4.3.2.100.in-addr.arpa", "100.2.3.4"},
      {"1.2.3", ""},
      {"", ""},
      // More labels name no address, whatever the first four say.
      {"4.3.2.100.foo.100.in-addr.arpa.", ""},
      {"5.4.3.2.100.in-addr.arpa.", ""},
      {"4.3.2.100.in-addr.arpa.evil.", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractIPFromPTR(c.name), c.want) << c.name;
}

// Both arguments carry the trailing dot. evilmesh fails because the zone must begin right after a
// dot, and internal. fails because it is shorter than the zone.
TEST(InZone, MatchesWholeLabelsOnly) {
  EXPECT_TRUE(inZone("laptop.mesh.internal.", "mesh.internal."));
  EXPECT_TRUE(inZone("mesh.internal.", "mesh.internal."));
  EXPECT_FALSE(inZone("evilmesh.internal.", "mesh.internal."));
  EXPECT_FALSE(inZone("internal.", "mesh.internal."));
}

}  // namespace
}  // namespace tavrin::dns
