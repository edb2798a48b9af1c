/*
 * Answers the local-secret, family and pairing commands with a not-available reply that names the
 * feature. The handlers ignore their arguments, which is why the parameters have no names, and
 * they neither read nor change the core.
 */
#include "core/api_commands.h"

#include "core/api.h"

namespace tarnwick_core {
namespace {

// Each text is shared by the handlers of one feature, so their replies stay alike.
constexpr std::string_view kLocalSecrets = "local secrets";
constexpr std::string_view kFamily = "family";
constexpr std::string_view kPairing = "pairing";

}  // namespace

Response run_check_secret(const Request::CheckSecret&) {
  return not_available(kLocalSecrets);
}
Response run_set_secret(Core&, CommandTime, const Request::SetSecret&) {
  return not_available(kLocalSecrets);
}
Response run_auth_state(Core&, CommandTime) {
  return not_available(kLocalSecrets);
}
Response run_authorize_local(Core&, CommandTime, const Request::AuthorizeLocal&) {
  return not_available(kLocalSecrets);
}

Response run_devices_seen(Core&, CommandTime) {
  return not_available(kFamily);
}
Response run_my_role(Core&) {
  return not_available(kFamily);
}
Response run_family_request(Core&, CommandTime, const Request::FamilyRequest&) {
  return not_available(kFamily);
}
Response run_pending_requests(Core&) {
  return not_available(kFamily);
}
Response run_family_alerts(Core&, CommandTime) {
  return not_available(kFamily);
}

// Takes the shared pointer where the other handlers take a reference, but keeps no copy of it, so
// the core's lifetime is not extended.
Response run_pairing_offer(const std::shared_ptr<Core>&) {
  return not_available(kPairing);
}
Response run_pairing_poll(Core&) {
  return not_available(kPairing);
}
Response run_pairing_confirm(Core&, CommandTime) {
  return not_available(kPairing);
}
Response run_pairing_cancel(Core&) {
  return not_available(kPairing);
}
Response run_pairing_join(Core&, const Request::PairingJoin&) {
  return not_available(kPairing);
}

}  // namespace tarnwick_core
