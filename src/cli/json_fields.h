// Typed reads of one key of a daemon reply: a missing or null key keeps the zero value, a key
// of another type is an error naming it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace tavrin::cli {

Status field(const nlohmann::json& obj, const char* key, bool& out);
Status field(const nlohmann::json& obj, const char* key, std::string& out);
Status field(const nlohmann::json& obj, const char* key, int64_t& out);
Status field(const nlohmann::json& obj, const char* key, double& out);

// body as a list of T, each element read by decode(element, row); null reads as no rows.
template <typename T, typename Decode>
Result<std::vector<T>> decodeList(const std::string& body, Decode decode) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Fail(std::string("malformed JSON"));
  std::vector<T> rows;
  if (doc.is_null()) return rows;
  if (!doc.is_array()) return Fail(Errorf("cannot decode %s into a list", std::string(doc.type_name())));
  for (const nlohmann::json& el : doc) {
    T row{};
    if (!el.is_null()) {
      if (!el.is_object()) return Fail(Errorf("cannot decode %s into a row", std::string(el.type_name())));
      if (Status ok = decode(el, row); !ok) return Fail(ok.error());
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tavrin::cli
