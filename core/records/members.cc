/*
 * Binds the JSON library's generic reading to the record types and fixes the keys under which
 * shared parts are written. Each reader returns the result of from_value unchanged, so a failure
 * reaches the caller in the json::Result. The text forms come from the Describe specializations in
 * the header.
 */
#include "core/records/members.h"

namespace tarnwick_core {

json::Result<std::vector<Member>> read_member_list_json(const json::Value& value) {
  return json::from_value<std::vector<Member>>(value);
}

json::Result<Role> read_role_json(const json::Value& value) {
  return json::from_value<Role>(value);
}

json::Result<ContactAlert> read_contact_alert_json(const json::Value& value) {
  return json::from_value<ContactAlert>(value);
}

json::Result<RequestKind> read_request_kind_json(const json::Value& value) {
  return json::from_value<RequestKind>(value);
}

json::Result<std::vector<Change>> read_change_list_json(const json::Value& value) {
  return json::from_value<std::vector<Change>>(value);
}

json::Result<Change> read_change_json(const json::Value& value) {
  return json::from_value<Change>(value);
}

json::Result<AppList> read_app_list_json(const json::Value& value) {
  return json::from_value<AppList>(value);
}

void json_field_members(json::ObjectWriter& object, const std::vector<Member>& members) {
  object.field("members", members);
}

// This key is also RequestKind's own tag key, so a rest day nests as "what":{"what":"rest_day"}.
void json_field_request_kind(json::ObjectWriter& object, const RequestKind& what) {
  object.field("what", what);
}

void json_field_app_list(json::ObjectWriter& object, AppList list) {
  object.field("list", list);
}

}  // namespace tarnwick_core
