/*
 * Decides whether a signed event may join the log, then applies it. apply_event derives the id
 * from the body, answers early for an event already held, verifies the signature and hands over to
 * apply_verified_event; a caller going there directly must bring a verified event and its matching
 * id. The checks on membership, role, kind and member list run against the members as they stood
 * before the event. The log is written to only after the last check, so a refused event leaves it
 * as it was.
 */
#include "core/log/authorization.h"

#include <algorithm>

#include "core/log/event_signature.h"

namespace tarnwick_core {
namespace {

CoreError refuse(std::string_view text) {
  return CoreError::protocol(std::string(text));
}

// Null when the event is of another kind, so one call serves as both test and access.
template <typename Kind>
const Kind* kind_as(const SignedEvent& event) {
  return std::get_if<Kind>(&event.body.kind.value);
}

bool holds_role(const std::vector<Member>& members, Role role) {
  return std::any_of(members.begin(), members.end(),
                     [&](const Member& m) { return m.role == role; });
}

size_t count_role(const std::vector<Member>& members, Role role) {
  return static_cast<size_t>(std::count_if(members.begin(), members.end(),
                                           [&](const Member& m) { return m.role == role; }));
}

// What the checks know of the event's author before the event is applied.
struct Author {
  // A view into the event's body, so it must not be used once the event has been moved.
  std::string_view id;
  std::optional<Role> role;  // none: not a member
  bool family = false;       // the current members hold a guardian
};

// Steps on membership: who may publish the first member list, and that
// every other event comes from a member.
CoreResult<void> check_membership(const EventLog& log, const SignedEvent& event,
                                  const Author& author) {
  const auto* members_changed = kind_as<EventKind::MembersChanged>(event);
  if (members_changed && log.members.empty()) {
    if (log.genesis_author != author.id)
      return fail(refuse("genesis from an untrusted author"));
    // Without its author in the list, the author's next event would be refused as coming from a
    // non-member.
    if (!has_member(members_changed->members, author.id)) {
      return fail(refuse("the genesis must include its author"));
    }
    return {};
  }
  // While the member list is empty nobody has a role, so any event other than the first member
  // list ends here.
  if (!author.role)
    return fail(refuse("el autor no es miembro"));
  return {};
}

// Asked only for family profiles. A completed goal is reserved only when its method is the witness
// one.
bool is_guardian_only(const SignedEvent& event) {
  if (const auto* completed = kind_as<EventKind::GoalCompleted>(event)) {
    return completed->method == GoalMethod::kWitness;
  }
  return kind_as<EventKind::MembersChanged>(event) || kind_as<EventKind::Decision>(event) ||
         kind_as<EventKind::GrantPermit>(event) || kind_as<EventKind::RestDayGranted>(event) ||
         kind_as<EventKind::DiscoveryKey>(event);
}

bool is_valid_contact_approval(const EventLog& log, const EventKind::ContactApproval& approval) {
  // The approval carries a whole signed event as JSON. That inner event does not pass through
  // apply_event here, so its signature and its author's role are checked on the spot. The trusted
  // contact is the inner author; the outer one is the owner, tested by check_kind.
  auto inner = read_signed_event_json(approval.decision);
  if (!inner || !verify_event(*inner))
    return false;
  if (!has_member_with_role(log.members, inner->body.author, Role::kTrustedContact))
    return false;
  const auto* decision = kind_as<EventKind::Decision>(*inner);
  return decision && decision->approved && decision->config_hash && decision->effective;
}

bool is_valid_concession(const EventLog& log, const EventKind::LocalGrant& grant,
                         const Author& author) {
  // An extra permit takes 5 to 120 minutes and a later bedtime 1 to 120, bounds included; other
  // asks have no range to check.
  const bool what_in_range = std::visit(
      [](const auto& ask) {
        using Ask = std::decay_t<decltype(ask)>;
        if constexpr (std::is_same_v<Ask, OfflineAsk::ExtraPermit>) {
          return ask.minutes >= 5 && ask.minutes <= 120;
        } else if constexpr (std::is_same_v<Ask, OfflineAsk::LaterBedtime>) {
          return ask.minutes >= 1 && ask.minutes <= 120;
        } else {
          return true;
        }
      },
      grant.what.value);
  if (!what_in_range || grant.request_code.size() > 16)
    return false;
  const auto* code = std::get_if<GrantProof::OfflineCode>(&grant.proof.value);
  // In a family only a minor may record a grant, and an offline code must name a guardian as
  // approver, while other proofs pass. In a personal profile only the owner may, and the offline
  // code of a trusted contact is required.
  if (author.family) {
    if (author.role != Role::kMinor)
      return false;
    return !code || has_member_with_role(log.members, code->approver, Role::kGuardian);
  }
  return author.role == Role::kOwner && code &&
         has_member_with_role(log.members, code->approver, Role::kTrustedContact);
}

// Step 6: the rules that belong to single kinds.
CoreResult<void> check_kind(const EventLog& log, const SignedEvent& event, const Author& author) {
  // The role is none only for the first member list, which matches none of the kinds tested below.
  const bool guardian = author.role == Role::kGuardian;
  if (kind_as<EventKind::Decision>(event) && !guardian && author.role != Role::kTrustedContact) {
    return fail(refuse("only a guardian or a trusted contact answers"));
  }
  if ((kind_as<EventKind::GrantPermit>(event) || kind_as<EventKind::RestDayGranted>(event)) &&
      !guardian) {
    return fail(refuse("reserved for a guardian"));
  }
  if (const auto* secret = kind_as<EventKind::SecretSet>(event)) {
    // usable_auth_methods counts biometric as usable without a stored secret.
    if (secret->factor == AuthFactor::kBiometric)
      return fail(refuse("biometrics has no secret"));
    if (secret->holder == SecretHolder::kGuardian && !guardian) {
      return fail(refuse("reserved for a guardian"));
    }
  }
  if ((kind_as<EventKind::RecoveryCodeSet>(event) ||
       kind_as<EventKind::LocalResetStarted>(event)) &&
      author.role != Role::kOwner) {
    return fail(refuse("only an adult's own device"));
  }
  if (const auto* approval = kind_as<EventKind::ContactApproval>(event)) {
    if (author.role != Role::kOwner || !is_valid_contact_approval(log, *approval)) {
      return fail(refuse("invalid contact approval"));
    }
  }
  if (const auto* grant = kind_as<EventKind::LocalGrant>(event)) {
    if (!is_valid_concession(log, *grant, author))
      return fail(refuse("invalid concession"));
  }
  return {};
}

// Step 7: the shape of a new member list.
CoreResult<void> check_member_list(const EventLog& log, const std::vector<Member>& list,
                                   const Author& author) {
  const bool guardian = holds_role(list, Role::kGuardian);
  const bool minor = holds_role(list, Role::kMinor);
  const bool owner = holds_role(list, Role::kOwner);
  const size_t contacts = count_role(list, Role::kTrustedContact);
  if (author.family && (!guardian || owner || contacts > 0)) {
    return fail(refuse("invalid members for a family profile"));
  }
  if (!author.family && !log.members.empty() && guardian) {
    return fail(refuse("a personal profile cannot become a family profile"));
  }
  if (log.members.empty() && guardian && (owner || contacts > 0)) {
    return fail(refuse("invalid members for a family profile"));
  }
  // A list with a guardian has met the family rules above by now. A minor without a guardian is
  // refused, even beside an owner. Otherwise an owner is needed: three trusted contacts pass, four
  // do not.
  const bool valid = (guardian || minor) ? guardian : (owner && contacts <= 3);
  if (!valid)
    return fail(refuse("invalid members for a personal profile"));
  return {};
}

}  // namespace

// The pointer leads into `members` and is valid only until that list changes. If an id is listed
// twice, the first entry is returned.
const Member* find_member(const std::vector<Member>& members, std::string_view device_id) {
  const auto found = std::find_if(members.begin(), members.end(),
                                  [&](const Member& m) { return m.device_id == device_id; });
  return found == members.end() ? nullptr : &*found;
}

bool has_member(const std::vector<Member>& members, std::string_view device_id) {
  return find_member(members, device_id) != nullptr;
}

bool has_member_with_role(const std::vector<Member>& members, std::string_view device_id,
                          Role role) {
  // Looks at every entry rather than the first match, so an id listed under two roles matches
  // either.
  return std::any_of(members.begin(), members.end(),
                     [&](const Member& m) { return m.device_id == device_id && m.role == role; });
}

bool is_guardian(const std::vector<Member>& members, std::string_view device_id) {
  return has_member_with_role(members, device_id, Role::kGuardian);
}

CoreResult<ApplyResult> apply_event(EventLog& log, SignedEvent event) {
  const auto message = event_signing_message(event.body);
  // The id covers the body but not the signature, so a repeated body counts as present whatever
  // signature comes with it.
  std::string id = event_id_of(message);
  if (log.accepted.contains(id))
    return ApplyResult::kAlreadyPresent;
  if (auto verified = verify_event_signature(event.body.author, event.sig, message); !verified) {
    return fail(verified.error());
  }
  return apply_verified_event(log, std::move(event), std::move(id));
}

CoreResult<ApplyResult> apply_verified_event(EventLog& log, SignedEvent event, std::string id) {
  const EventBody& body = event.body;
  Author author{body.author, std::nullopt, holds_role(log.members, Role::kGuardian)};
  if (const Member* member = find_member(log.members, body.author))
    author.role = member->role;

  if (auto ok = check_membership(log, event, author); !ok)
    return fail(ok.error());
  if (author.family && is_guardian_only(event) && author.role != Role::kGuardian) {
    return fail(refuse("action reserved for a guardian"));
  }
  if (author.role == Role::kTrustedContact && !kind_as<EventKind::Heartbeat>(event) &&
      !kind_as<EventKind::Decision>(event)) {
    return fail(refuse("a trusted contact only answers requests"));
  }
  if (auto ok = check_kind(log, event, author); !ok)
    return fail(ok.error());
  const auto* members_changed = kind_as<EventKind::MembersChanged>(event);
  if (members_changed) {
    if (auto ok = check_member_list(log, members_changed->members, author); !ok) {
      return fail(ok.error());
    }
  }

  // With a head at seq 7, an event with seq 7 or lower is refused. Seq 8 whose prev is the head's
  // id continues the chain. Seq 10 is accepted with a gap from 8 to 10, and seq 8 with another
  // prev is accepted with a gap from 8 to 8. An author's first event may carry any seq and records
  // no gap.
  const auto head = log.heads.find(body.author);
  std::optional<SeqGap> gap;
  if (head != log.heads.end()) {
    if (body.seq <= head->second.seq) {
      return fail(refuse("fork: repeated seq with different content"));
    }
    if (body.seq != head->second.seq + 1 || body.prev != head->second.event_id) {
      gap = SeqGap{body.author, head->second.seq + 1, body.seq};
    }
  }

  // Every check has passed: from here on the log changes.
  if (gap)
    log.seq_gaps.push_back(std::move(*gap));
  // Must come before the guardian test below, which uses the new list: a guardian's first member
  // list counts as a guardian event, while one by which a guardian removes itself does not.
  if (members_changed)
    log.members = members_changed->members;
  if (is_guardian(log.members, body.author))
    log.guardian_events.insert(id);
  log.heads.insert_or_assign(body.author, AuthorHead{body.seq, id});
  // Events of different authors need not arrive in time order, so an older one must not pull the
  // newest time back.
  log.newest_at_ms = std::max(log.newest_at_ms.value_or(body.at_ms), body.at_ms);
  log.author_times[body.author].add(body.at_ms);
  // Comes after the uses of `body` and `id`, since `body` refers into the event moved here and the
  // head needs its own copy of the id. The rule order is given the stored entry because `event` is
  // moved from by then.
  const auto accepted = log.accepted.emplace(std::move(id), std::move(event)).first;
  add_to_rule_order(log, *accepted);
  return ApplyResult::kAccepted;
}

}  // namespace tarnwick_core
