/*
 * Reads one key of a JSON object as a bool, string, 64-bit integer or double for the reply
 * decoders. Each overload looks the key up, returns success without writing when it is absent or
 * null, and otherwise checks the JSON type before converting into out.
 */
#include "cli/json_fields.h"

namespace tavrin::cli {

using nlohmann::json;

Status field(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  // Absent and null both succeed without touching out, so the caller's default survives.
  if (it == obj.end() || it->is_null()) return {};
  // The error names the key and the JSON type found, for example: key "active": string is not a
  // boolean.
  if (!it->is_boolean()) return Fail(Errorf("key %q: %s is not a boolean", std::string(key), std::string(it->type_name())));
  out = it->get<bool>();
  return {};
}

Status field(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(Errorf("key %q: %s is not a string", std::string(key), std::string(it->type_name())));
  out = it->get<std::string>();
  return {};
}

Status field(const json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // Only integer JSON numbers pass: 3.0 parses as a float and is rejected here.
  if (!it->is_number_integer()) {
    return Fail(Errorf("key %q: %s is not an integer", std::string(key), std::string(it->type_name())));
  }
  out = it->get<int64_t>();
  return {};
}

Status field(const json& obj, const char* key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // Any JSON number passes, so an integer such as 12 reads as 12.0.
  if (!it->is_number()) return Fail(Errorf("key %q: %s is not a number", std::string(key), std::string(it->type_name())));
  out = it->get<double>();
  return {};
}

}  // namespace tavrin::cli
