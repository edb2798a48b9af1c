/*
 * Folds the ordered log into the secrets that hold at a given moment, and judges whether a newly
 * typed secret is strong enough. The fold keeps the latest value for each factor and holder, and a
 * local reset removes the owner's secrets once its delay has passed. Usable methods are then found
 * by matching that result with the configured list. The strength rules stand apart and look only
 * at the typed text.
 */
#include "core/secrets/local_secrets.h"

#include <algorithm>
#include <bitset>

#include "core/base/saturating.h"

namespace tarnwick_core {
namespace {

constexpr size_t kMinPinDigits = 6;
constexpr size_t kMinPasswordChars = 8;
constexpr size_t kMinPatternCells = 4;
constexpr size_t kPatternCells = 9;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Equal digits, or digits rising or falling by one all the way.
bool is_easy_pin(std::string_view digits) {
  // Reads two characters, so the caller must have checked the length. "123456" has step 1 and
  // "111111" step 0, and both are easy. "890123" is not, because going from 9 to 0 breaks the
  // step.
  const int step = digits[1] - digits[0];
  if (step < -1 || step > 1)
    return false;
  for (size_t i = 1; i < digits.size(); ++i) {
    if (digits[i] - digits[i - 1] != step)
      return false;
  }
  return true;
}

std::optional<DeniedReason> pin_strength(std::string_view pin) {
  // This test must come first: `is_easy_pin` relies on having at least two characters, all of them
  // digits.
  if (pin.size() < kMinPinDigits || !std::all_of(pin.begin(), pin.end(), is_digit))
    return DeniedReason::kWeakPin;
  if (is_easy_pin(pin))
    return DeniedReason::kEasyPin;
  return std::nullopt;
}

// Unicode scalar values of a UTF-8 text: every byte that does not continue
// a sequence starts one.
size_t scalar_count(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // Continuation bytes have the form 10xxxxxx. An "é" stored as C3 A9 counts once, so eight such
    // letters make 8 and not 16. The text is not checked for being valid UTF-8.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The cell (0 to 8) a piece of a pattern names: decimal digits, with an
// optional leading "+" and any leading zeros.
std::optional<size_t> pattern_cell(std::string_view piece) {
  if (piece.starts_with('+'))
    piece.remove_prefix(1);
  if (piece.empty() || !std::all_of(piece.begin(), piece.end(), is_digit))
    return std::nullopt;
  // For a piece of zeros only, the search finds nothing and the minimum turns that into the full
  // length. The rest is then empty and reads as cell 0.
  const size_t first_nonzero = std::min(piece.find_first_not_of('0'), piece.size());
  const std::string_view significant = piece.substr(first_nonzero);
  // Two or more digits after the leading zeros mean at least 10, which no cell has, so no number
  // needs to be parsed and none can overflow.
  if (significant.size() > 1)
    return std::nullopt;
  const size_t cell = significant.empty() ? 0 : static_cast<size_t>(significant[0] - '0');
  if (cell >= kPatternCells)
    return std::nullopt;
  return cell;
}

// "0-1-2-5" passes with four cells, while "0-1-0-4" fails on the repeat. An empty text, or a dash
// at the start, at the end or doubled, leaves an empty piece and fails as well.
bool is_strong_pattern(std::string_view pattern) {
  std::bitset<kPatternCells> seen;
  size_t cells = 0;
  while (true) {
    const size_t dash = pattern.find('-');
    const auto cell = pattern_cell(pattern.substr(0, dash));
    // Cells are compared by number, so "4" and "04" are the same cell. As repeats end the loop, no
    // pattern can have more than nine cells.
    if (!cell || seen.test(*cell))
      return false;
    seen.set(*cell);
    ++cells;
    if (dash == std::string_view::npos)
      break;
    pattern.remove_prefix(dash + 1);
  }
  return cells >= kMinPatternCells;
}

void apply_reset(LocalSecrets& secrets, int64_t started_at, int64_t t) {
  // The delay is three days. A reset started at 1,000 is pending through 259,200,999 and takes
  // effect at 259,201,000.
  const int64_t takes_effect = sat_add(started_at, kLocalResetDelayMs);
  if (t < takes_effect) {
    secrets.reset_at_ms = takes_effect;
    return;
  }
  // Guardian secrets and the recovery code stay. The erase happens at the reset's place in the
  // fold, so an owner's secret set further on in the inputs is added afterwards and survives this
  // reset.
  std::erase_if(secrets.secrets,
                [](const auto& entry) { return entry.first.second == SecretHolder::kOwner; });
  secrets.reset_at_ms.reset();
}

}  // namespace

const std::string* LocalSecrets::owner_secret(AuthFactor factor) const {
  const auto found = secrets.find({factor, SecretHolder::kOwner});
  // The pointer is into the map, so it must not be used after this object is gone or the entry is
  // erased.
  return found == secrets.end() ? nullptr : &found->second;
}

std::vector<AuthFactor> LocalSecrets::guardian_methods() const {
  std::vector<AuthFactor> factors;
  // The map sorts by factor and has one entry for each factor and holder, so the result is in
  // order and without repeats.
  for (const auto& [key, phc] : secrets) {
    if (key.second == SecretHolder::kGuardian)
      factors.push_back(key.first);
  }
  return factors;
}

LocalSecrets build_local_secrets(const std::vector<RuleInput>& inputs, int64_t t) {
  LocalSecrets secrets;
  for (const RuleInput& input : inputs) {
    // Later inputs are passed over one at a time instead of ending the loop, so the result does
    // not depend on the moments being in ascending order.
    if (input.at_ms > t)
      continue;
    if (const auto* set = std::get_if<EventKind::SecretSet>(&input.kind.value)) {
      secrets.secrets[{set->factor, set->holder}] = set->phc;
    } else if (const auto* code = std::get_if<EventKind::RecoveryCodeSet>(&input.kind.value)) {
      secrets.recovery_code = code->phc;
    } else if (std::holds_alternative<EventKind::LocalResetStarted>(input.kind.value)) {
      apply_reset(secrets, input.at_ms, t);
    }
  }
  return secrets;
}

std::vector<AuthFactor> usable_auth_methods(const LocalSecrets& secrets,
                                            const std::vector<AuthFactor>& configured) {
  std::vector<AuthFactor> usable;
  for (AuthFactor factor : configured) {
    // Biometric needs no stored secret. A factor for which only a guardian holds a secret is not
    // usable.
    if (factor == AuthFactor::kBiometric || secrets.owner_secret(factor) != nullptr)
      usable.push_back(factor);
  }
  return usable;
}

std::optional<DeniedReason> secret_strength(AuthFactor factor, std::string_view secret) {
  switch (factor) {
    case AuthFactor::kPin:
      return pin_strength(secret);
    case AuthFactor::kPassword:
      if (scalar_count(secret) < kMinPasswordChars)
        return DeniedReason::kWeakPassword;
      return std::nullopt;
    case AuthFactor::kPattern:
      if (!is_strong_pattern(secret))
        return DeniedReason::kWeakPattern;
      return std::nullopt;
    case AuthFactor::kBiometric:
      break;
  }
  // Reached for biometric, and for any value outside the listed factors.
  return DeniedReason::kMethodNotSet;
}

}  // namespace tarnwick_core
