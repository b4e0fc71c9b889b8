// Answers for mesh names, built once per network map, so that a query for a name the map holds
// is answered from the datagram itself: nothing parsed into objects, nothing allocated.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavrin::dns {

inline constexpr uint32_t kAnswerTTL = 60;

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

struct MeshAnswers {
  struct Address {
    bool is4 = true;
    std::array<uint8_t, 16> bytes{};
  };
  std::string zone;                              // "mesh.internal.", empty: no mesh names
  TextMap<Address> byName;                       // "laptop.mesh.internal."
  TextMap<std::vector<uint8_t>> byReverseName;  // "7.0.64.100.in-addr.arpa." -> its name, wire form
};

// From the resolver's tables: forward "laptop.mesh.internal." -> "100.64.0.7", reverse the other
// way; domain normalised, without the trailing dot.
std::shared_ptr<const MeshAnswers> BuildAnswers(std::string_view domain,
                                               const std::map<std::string, std::string>& forward,
                                               const std::map<std::string, std::string>& reverse);

// One name's answers added to (the forward name with its address, the address's reverse name
// with the name) or taken from a table, for a map that changed by a few names; entries that
// would not parse are left out as BuildAnswers leaves them.
void AddForwardAnswer(MeshAnswers& answers, const std::string& name, std::string_view ip);
void AddReverseAnswer(MeshAnswers& answers, std::string_view ip, std::string_view name);
void RemoveAnswers(MeshAnswers& answers, const std::string& name, std::string_view ip);

// The reply to a query for an A or AAAA record under the mesh zone or a PTR record under
// 100.in-addr.arpa., written to out; returns its size. 0 for anything else (other names, types,
// classes or opcodes, more than one question, records besides one OPT, names that need
// escaping, malformed or oversized messages): the full path answers those.
size_t AnswerQuery(std::span<const uint8_t> query, const MeshAnswers& answers, std::span<uint8_t> out);

}  // namespace tavrin::dns
