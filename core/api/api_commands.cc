/*
 * Each command here hands its request's values to the local-secret, family or pairing module and
 * wraps the outcome as one whole Response. A value goes into the reply alternative made for it,
 * and a failed CoreResult becomes an error reply. Commands that carry a typed secret first pass it
 * through take_secret, so the module works on a buffer that wipes itself. Those requests are
 * emptied on the way and cannot be run a second time.
 */
#include "core/api/api_commands.h"

#include <sodium.h>

#include "core/api/api.h"
#include "core/api/family.h"
#include "core/api/pairing.h"
#include "core/secrets/local_auth.h"

namespace tarnwick_core {
namespace {

// Moves a typed secret out of its request into a zeroing buffer, wiping the
// request's copy; the buffer wipes itself when the command is done.
SecretBytes take_secret(SecretString& secret) {
  // The copy has to come first, because the next two steps destroy the request's text.
  SecretBytes bytes = secret_copy(secret);
  // Zeroed while size() still covers the text; clear() alone would set the length to 0 and leave
  // the old characters in memory.
  sodium_memzero(secret.data(), secret.size());
  secret.clear();
  return bytes;
}

}  // namespace

// Gets neither the core nor the clock, unlike authorize_local, which takes the same two arguments
// and both of those.
Response run_check_secret(Request::CheckSecret& request) {
  const SecretBytes secret = take_secret(request.secret);
  return ok_or_error(check_secret(request.factor, secret));
}
Response run_set_secret(Core& core, CommandTime time, Request::SetSecret& request) {
  const SecretBytes secret = take_secret(request.secret);
  return ok_or_error(set_secret(core, time.now_ms, time.utc_offset_min, request.factor, secret));
}
Response run_auth_state(Core& core, CommandTime time) {
  return {Response::Auth{auth_state(core, time.now_ms, time.utc_offset_min)}};
}
Response run_authorize_local(Core& core, CommandTime time, Request::AuthorizeLocal& request) {
  const SecretBytes secret = take_secret(request.secret);
  return ok_or_error(
      authorize_local(core, time.now_ms, time.utc_offset_min, request.factor, secret));
}
Response run_lock_settings(Core& core) {
  lock_settings(core);
  return {Response::Ok{}};
}

Response run_devices_seen(Core& core, CommandTime time) {
  return {Response::Devices{devices_seen(core, time.now_ms)}};
}
Response run_my_role(Core& core) {
  return {Response::Role{my_role(core)}};
}
Response run_family_request(Core& core, CommandTime time, Request::FamilyRequest& request) {
  // Moves the kind out of the request, so request.what must not be read after this call.
  auto request_id = family_request(core, time.now_ms, std::move(request.what));
  if (!request_id)
    return error_response(request_id.error());
  return {Response::Text{std::move(*request_id)}};
}
Response run_pending_requests(Core& core) {
  return {Response::Requests{pending_requests(core)}};
}
Response run_family_alerts(Core& core, CommandTime time) {
  return {Response::Alerts{family_alerts(core, time.now_ms)}};
}

Response run_pairing_offer(const std::shared_ptr<Core>& core) {
  auto offer = pairing_offer(core);
  if (!offer)
    return error_response(offer.error());
  return {Response::Text{std::move(*offer)}};
}
Response run_pairing_poll(Core& core) {
  auto code = pairing_poll(core);
  if (!code)
    return error_response(code.error());
  // MaybeText can carry null, so a poll that succeeds without a code stays distinct from an error
  // reply.
  return {Response::MaybeText{std::move(*code)}};
}
Response run_pairing_confirm(Core& core, CommandTime time) {
  return ok_or_error(pairing_confirm(core, time.now_ms, std::nullopt));
}
Response run_pairing_cancel(Core& core) {
  pairing_cancel(core);
  return {Response::Ok{}};
}
Response run_pairing_join(Core& core, const Request::PairingJoin& request) {
  auto code = pairing_join(core, request.qr, request.label);
  if (!code)
    return error_response(code.error());
  return {Response::Text{std::move(*code)}};
}

}  // namespace tarnwick_core
