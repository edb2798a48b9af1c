/*
 * Adds a device to a profile by way of an offer text that the inviter creates and the joiner
 * reads. The inviter calls pairing_offer, then pairing_poll until a join request has arrived, then
 * pairing_confirm, which appends the new member list; the pending slot in the peer state links
 * these calls. The joiner makes one call, pairing_join, which checks the offer, records the
 * inviter and dials it with a sealed description of itself. Both sides compute a code from the
 * offer and the join request, so the two codes can be compared before confirming.
 */
#include "core/api/pairing.h"

#include <algorithm>
#include <cctype>

#include "core/api/profile.h"
#include "core/base/text.h"
#include "core/crypto/age.h"
#include "core/crypto/crypto.h"
#include "core/net/addresses.h"
#include "core/net/pairing.h"
#include "core/net/quic_peer_net.h"
#include "core/state/append.h"
#include "core/state/device_facts.h"

namespace tarnwick_core {
namespace {

// Binds both sides: pairing_offer writes no more addresses than this, and read_offer refuses a
// text that has more.
constexpr size_t kMaxOfferAddresses = 4;

// One error for every flaw in an offer, so it does not tell which check failed.
CoreError invalid_qr() {
  return CoreError::protocol("invalid QR");
}

CoreError no_pairing() {
  return CoreError::protocol("no pairing in progress");
}

// At most kMaxOfferAddresses of `addresses`, which is all a joining device
// reads. When more pass, the two families take the places in turn, each in
// the endpoint's order, so that a joiner on either family finds one.
std::vector<PeerAddress> fitting_offer(const std::vector<PeerAddress>& addresses) {
  if (addresses.size() <= kMaxOfferAddresses)
    return addresses;
  std::vector<PeerAddress> v4;
  std::vector<PeerAddress> v6;
  // A colon occurs in IPv6 texts and not in dotted IPv4 ones.
  for (const PeerAddress& address : addresses)
    (address.ip.find(':') == std::string::npos ? v4 : v6).push_back(address);
  std::vector<PeerAddress> kept;
  // Ends because more than four addresses came in, so one is left to take until four are kept.
  // Five IPv4 and one IPv6 give v4[0], v6[0], v4[1], v4[2]. The second size test below matters
  // only if the limit becomes odd.
  for (size_t i = 0; kept.size() < kMaxOfferAddresses; ++i) {
    if (i < v4.size())
      kept.push_back(v4[i]);
    if (i < v6.size() && kept.size() < kMaxOfferAddresses)
      kept.push_back(v6[i]);
  }
  return kept;
}

// The endpoint's private addresses as socket address texts.
CoreResult<std::vector<std::string>> offer_addresses(Core& core) {
  // The callback takes the core lock, so callers must not hold it; pairing_offer calls this before
  // locking.
  auto net = core.peer_net_slot().handle([&core] { return core.lock()->keys.net_secret(); });
  if (!net)
    return fail(net.error());
  std::vector<PeerAddress> offerable;
  // No address may pass the filter. That is a success with an empty list here, which pairing_offer
  // turns into a network error.
  for (const BoundAddress& bound : (*net)->bound_addresses()) {
    if (offerable_address(bound.ip))
      offerable.push_back(PeerAddress{bound.ip, bound.port});
  }
  std::vector<std::string> texts;
  for (const PeerAddress& address : fitting_offer(offerable))
    texts.push_back(socket_address_text(address));
  return texts;
}

// An offer read and checked, with its addresses and ephemeral key parsed.
struct ReadOffer {
  PairingOffer offer;
  std::vector<PeerAddress> addresses;
  age::Recipient eph;
};

// 32 hex digits are the 16 random bytes of pairing_offer; either letter case passes. The cast is
// needed because isxdigit is undefined for negative char values.
bool is_token(std::string_view token) {
  return token.size() == 32 && std::all_of(token.begin(), token.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

CoreResult<ReadOffer> read_offer(std::string_view text) {
  auto offer = json::read_text<PairingOffer>(text);
  if (!offer || offer->addrs.empty() || offer->addrs.size() > kMaxOfferAddresses)
    return fail(invalid_qr());
  std::vector<PeerAddress> addresses;
  for (const std::string& address_text : offer->addrs) {
    auto address = parse_socket_address(address_text);
    // One bad address refuses the whole offer; it is not just left out.
    if (!address || !dialable_address(address->ip))
      return fail(invalid_qr());
    addresses.push_back(std::move(*address));
  }
  auto eph = age::Recipient::parse(offer->eph);
  // The version must equal the one pairing_offer writes, so both change together. `eph` is tested
  // here too, before it is dereferenced below.
  if (offer->v != 2 || !is_token(offer->token) ||
      !crypto::ed25519_is_valid_public_key_hex(offer->inviter) ||
      !crypto::ed25519_is_valid_public_key_hex(offer->node_id) || !eph)
    return fail(invalid_qr());
  return ReadOffer{std::move(*offer), std::move(addresses), *eph};
}

// The presence of a guardian is what makes a profile count as a family profile in
// role_for_new_member.
bool has_guardian(const std::vector<Member>& members) {
  return std::any_of(members.begin(), members.end(),
                     [](const Member& member) { return member.role == Role::kGuardian; });
}

// The new member's role: a contact's device adds contacts, a family profile
// adds the guardian or minor asked for, a personal profile adds owners.
CoreResult<Role> role_for_new_member(CoreState& state, std::optional<Role> requested) {
  // False when no role was requested. A family profile therefore needs an explicit role, while the
  // other two fall back to their single role: on a personal profile none gives owner, and guardian
  // is refused.
  auto allowed = [&](std::initializer_list<Role> roles) {
    return requested && std::find(roles.begin(), roles.end(), *requested) != roles.end();
  };
  if (is_contact_device(state)) {
    if (!requested || allowed({Role::kTrustedContact}))
      return Role::kTrustedContact;
  } else if (has_guardian(state.log.members)) {
    if (allowed({Role::kGuardian, Role::kMinor}))
      return *requested;
  } else if (!requested || allowed({Role::kOwner})) {
    return Role::kOwner;
  }
  return fail(CoreError::protocol("invalid role for this profile"));
}

// The member list with the joining device at its end, replacing any entry
// of the same device.
std::vector<Member> members_with(const std::vector<Member>& members, const JoinRequest& join,
                                 Role role) {
  // A device that joins again moves to the end: A, B, C with B joining becomes A, C, B. Its old
  // role, label and keys are replaced, not merged.
  std::vector<Member> updated;
  for (const Member& member : members) {
    if (member.device_id != join.device_id)
      updated.push_back(member);
  }
  updated.push_back(
      Member{join.device_id, join.age_recipient, join.label, role, join.node_id, join.time_source});
  return updated;
}

// Records the inviting device as the profile to join and the peer to dial,
// and describes this device; refused on a device that is already a member.
CoreResult<JoinRequest> record_inviter(Core& core, const ReadOffer& read, std::string label) {
  auto state = core.lock();
  if (!state->log.members.empty())
    return fail(CoreError::protocol("this device already belongs to a profile"));
  // Stored before the memory state changes, so a failed write leaves the log and peer state as
  // they were.
  if (auto written = state->store.meta_set(kGenesisAuthorKey, read.offer.inviter); !written)
    return fail(written.error());
  state->log.genesis_author = read.offer.inviter;
  state->peer.pairing_peer = read.offer.node_id;
  state->peer.peer_addrs[read.offer.node_id] = read.addresses;
  // The owner role is only a filler: the join request carries no role, and the inviter settles it
  // in pairing_confirm.
  Member self = own_member(*state, std::move(label), Role::kOwner);
  return JoinRequest{std::move(self.device_id), std::move(self.age_recipient),
                     std::move(self.label), std::move(self.node_id), self.time_source};
}

}  // namespace

CoreResult<std::string> pairing_offer(const std::shared_ptr<Core>& core) {
  // The network must be running before its bound addresses can be read. Both steps come before the
  // lock below.
  if (auto started = peer_net_start(*core, 0); !started)
    return fail(started.error());
  auto addresses = offer_addresses(*core);
  if (!addresses)
    return fail(addresses.error());
  if (addresses->empty())
    return fail(CoreError::network("no local network"));

  auto state = core->lock();
  if (state->log.members.empty())
    return fail(CoreError::protocol("no profile"));
  // Hex encoding doubles the length to the 32 characters that is_token demands.
  std::array<uint8_t, 16> token;
  crypto::random_bytes(token);
  // Only the public recipient goes into the offer; the secret stays in the pending slot.
  SecretKey32 eph_secret = crypto::random_secret32();
  auto genesis = state->store.meta_get(kGenesisAuthorKey);
  if (!genesis)
    return fail(genesis.error());
  // Without a stored genesis author this device's own id is named as the inviter. The joiner
  // stores that field as its genesis author, so it must be a valid Ed25519 key in hex.
  PairingOffer offer{2,
                     crypto::hex_encode(token),
                     age::Identity(eph_secret).recipient().text(),
                     genesis->value_or(state->keys.device_id()),
                     state->keys.node_id(),
                     std::move(*addresses)};
  // Written out before the offer is moved into the slot below.
  std::string text;
  json::write(text, offer);
  // The pairing replaced here wipes its secret as it goes.
  state->peer.pending_pairing.emplace(
      PendingPairing{std::move(offer), std::nullopt, std::chrono::steady_clock::now(), eph_secret});
  return text;
}

CoreResult<std::optional<std::string>> pairing_poll(Core& core) {
  auto state = core.lock();
  const auto& pending = state->peer.pending_pairing;
  if (!pending)
    return fail(no_pairing());
  // An empty success means keep polling, unlike the error above, which means there is nothing to
  // wait for.
  if (!pending->join)
    return std::optional<std::string>{};
  return std::optional<std::string>{sas_code(pending->offer, *pending->join)};
}

CoreResult<void> pairing_confirm(Core& core, int64_t now_ms, std::optional<Role> requested) {
  auto state = core.lock();
  // Checked before the slot is touched, so a wrong role leaves the pairing in progress and the
  // caller can confirm again with another.
  const auto role = role_for_new_member(*state, requested);
  if (!role)
    return fail(role.error());
  auto& slot = state->peer.pending_pairing;
  if (!slot)
    return fail(no_pairing());
  // From here on no pairing is left in progress, whatever follows; the
  // taken one wipes its secret when it goes.
  const PendingPairing taken = std::move(*slot);
  slot.reset();
  // Confirming too early uses up the pairing, and a new offer is needed.
  if (!taken.join)
    return fail(CoreError::protocol("the other device has not answered yet"));
  // The event carries the whole member list, not a difference. It is built under the same lock as
  // the append, so no other change can slip in between.
  return append_own_event(
      *state, now_ms,
      {EventKind::MembersChanged{members_with(state->log.members, *taken.join, *role)}});
}

// Does nothing when no pairing is in progress.
void pairing_cancel(Core& core) {
  core.lock()->peer.pending_pairing.reset();
}

CoreResult<std::string> pairing_join(Core& core, std::string_view offer_text,
                                     std::string_view label) {
  if (count_characters(label) > kMaxDeviceLabelLength)
    return fail(CoreError::protocol("device name too long"));
  // The size is limited before the text is parsed.
  if (offer_text.size() > kMaxOfferTextBytes)
    return fail(CoreError::protocol("QR too large"));
  auto read = read_offer(offer_text);
  if (!read)
    return fail(read.error());
  // A failure after this step leaves the inviter recorded. The member list is still empty, so
  // another attempt is accepted and overwrites the record.
  auto request = record_inviter(core, *read, std::string(label));
  if (!request)
    return fail(request.error());

  // Sealed to the offer's ephemeral key, whose secret the inviter holds in its pending slot. The
  // token travels beside the sealed blob.
  auto blob = seal_join_request(*request, read->eph);
  if (!blob)
    return fail(blob.error());
  tarnwick_proto::Msg join{tarnwick_proto::Msg::Join{read->offer.token, std::move(*blob)}};
  auto net = peer_net_handle(core);
  if (!net)
    return fail(net.error());
  // Blocks until the dial ends; the core lock taken in record_inviter has been released by then.
  auto sent = peer_block_on(**net, pairing_dial((*net)->endpoint(), read->offer.node_id,
                                                read->addresses, std::move(join)));
  if (!sent)
    return fail(sent.error());
  // Built from the same two inputs as in pairing_poll, so both devices show the same code when the
  // offer and the request arrived unchanged.
  return sas_code(read->offer, *request);
}

}  // namespace tarnwick_core
