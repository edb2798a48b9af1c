// The pairing commands: bringing a new device into a profile without any
// server.
//
// On the inviting device (a member) `pairing_offer` opens an offer for the
// app to show as text and QR code, `pairing_poll` gives the six digits once
// a join request was accepted, and `pairing_confirm` adds the joining device
// to the member list (or `pairing_cancel` drops the offer). On the joining
// device (no profile yet) `pairing_join` reads the offer, remembers the
// inviting device so that the next sync rounds dial it, sends the join
// request and gives the same six digits. The joining device becomes a
// member when the new member list reaches it by replication.
#ifndef TARNWICK_CORE_API_PAIRING_H_
#define TARNWICK_CORE_API_PAIRING_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/records/members.h"
#include "core/state/core.h"

namespace tarnwick_core {

// The longest offer text a joining device reads.
inline constexpr size_t kMaxOfferTextBytes = 2048;

// Makes sure a peer endpoint listens (on a port the system chooses when
// none does), then opens a new offer on the endpoint's private addresses,
// replacing any pairing in progress, and returns its JSON text. Network "no
// local network" without a private address, Protocol "no profile" on a
// device without members.
CoreResult<std::string> pairing_offer(const std::shared_ptr<Core>& core);

// The six digits once a join request was accepted; none before. Protocol
// "no pairing in progress" without an offer.
CoreResult<std::optional<std::string>> pairing_poll(Core& core);

// Appends the member list with the joining device at its end, in the role
// `requested` (none: the profile's default role), at `now_ms`. Protocol
// "invalid role for this profile" (the pairing stays), "no pairing in
// progress", or "the other device has not answered yet" (the offer is
// dropped); otherwise the pairing is dropped whatever the append gives.
CoreResult<void> pairing_confirm(Core& core, int64_t now_ms, std::optional<Role> requested);

// Drops any pairing in progress.
void pairing_cancel(Core& core);

// Reads the offer text, records the inviting device as this device's
// genesis author, pairing peer and known addresses, sends the join request
// and returns the six digits. Protocol "device name too long", "QR too
// large", "invalid QR", "this device already belongs to a profile", "the
// other device did not accept the request"; Network for connection
// failures. What was recorded stays when sending fails.
CoreResult<std::string> pairing_join(Core& core, std::string_view offer_text,
                                     std::string_view label);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_API_PAIRING_H_
