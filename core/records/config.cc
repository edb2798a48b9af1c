/*
 * Turns configuration records and their parts into JSON and back by way of the Describe tables in
 * the header, and hashes a configuration. The functions are thin wrappers around the json
 * templates, so callers can use plain signatures.
 */
#include "core/records/config.h"

#include <sodium.h>

namespace tarnwick_core {

void write_config_json(const Config& config, std::string& out) {
  json::write(out, config);
}

json::Result<Config> read_config_json(const json::Value& value) {
  return json::from_value<Config>(value);
}

std::string config_hash(const Config& config) {
  std::string text;
  text.reserve(128);
  write_config_json(config, text);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // sodium_bin2hex ends its text with a null byte, so 32 digest bytes need 64 digits plus 1; the
  // explicit length in the return leaves that byte out.
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex, crypto_hash_sha256_BYTES * 2);
}

json::Result<Goal> read_goal_json(const json::Value& value) {
  return json::from_value<Goal>(value);
}

json::Result<std::vector<Goal>> read_goal_list_json(const json::Value& value) {
  return json::from_value<std::vector<Goal>>(value);
}

json::Result<AuthFactor> read_auth_factor_json(const json::Value& value) {
  return json::from_value<AuthFactor>(value);
}

json::Result<GoalMethod> read_goal_method_json(const json::Value& value) {
  return json::from_value<GoalMethod>(value);
}

json::Result<GoalMethod> goal_method_from_str(std::string_view name) {
  // Wrapping the name in a JSON string value sends it through the same reader as parsed input, so
  // names and errors stay the same.
  json::Value value;
  value.type = json::Value::Type::kString;
  value.string = name;
  return read_goal_method_json(value);
}

std::string_view goal_method_name(GoalMethod method) {
  // The enum value is the index, unchecked, so names must keep the order of GoalMethod: kQrAnchor
  // is 1 and gives "qr_anchor".
  return json::Describe<GoalMethod>::names[static_cast<size_t>(method)];
}

void json_field_goals(json::ObjectWriter& object, const std::vector<Goal>& goals) {
  object.field("goals", goals);
}

void json_field_goal_kind(json::ObjectWriter& object, GoalKind kind) {
  object.field("kind", kind);
}

void json_field_auth_factors(json::ObjectWriter& object, std::string_view key,
                             const std::vector<AuthFactor>& factors) {
  object.field(key, factors);
}

void json_write_goal_method(std::string& out, GoalMethod method) {
  json::write(out, method);
}

}  // namespace tarnwick_core
