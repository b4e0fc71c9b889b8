// Host names as MagicDNS names: cleaning, the mesh domain, and reverse-name parsing.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::dns {

// The default mesh DNS domain.
inline constexpr std::string_view kDefaultDomain = "mesh.internal";

// A host's name under the mesh domain without the trailing dot ("my-laptop.mesh.internal"),
// or "" when the name or the domain cleans to nothing.
std::string MeshName(std::string_view host, std::string_view domain);

// Lower-cased, trimmed, one trailing "." removed.
std::string normalizeDomain(std::string_view domain);
// Keeps a-z and 0-9; every run of other characters becomes one "-", none at either end.
std::string sanitizeDNSLabel(std::string_view label);
// Every label cleaned, empty ones dropped.
std::string sanitizeDNSName(std::string_view name);
// The fully qualified mesh name with its trailing dot, or "" (domain already normalised).
std::string meshFQDN(std::string_view host, std::string_view domain);
// "4.3.2.100.in-addr.arpa." -> "100.2.3.4"; "" unless the name is four labels, alone or before
// in-addr.arpa. The labels themselves are not checked.
std::string extractIPFromPTR(std::string_view name);
// Whether the fully qualified name is zone itself or a name below it (both with trailing dots).
bool inZone(std::string_view name, std::string_view zone);

}  // namespace tavrin::dns
