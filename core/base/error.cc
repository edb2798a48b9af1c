/*
 * Turns error values into the texts shown to users, sent by the API and used in diagnostics. Both
 * tables are indexed by enum values, so their order must follow the enums. denied() reduces a
 * reason to its text and minutes, and the other functions work from those.
 */
#include "core/base/error.h"

#include <array>

#include "core/json/json.h"

namespace tarnwick_core {
namespace {

// Sized by the last enumerator, so a reason added after it must also replace it here. An entry
// left out at the end would compile and give an empty text.
constexpr std::array<std::string_view, DeniedReason::kTooManyGrants + 1> kReasonTexts = {
    "not_configured",    "wrong_state",        "no_permits_left",   "cooldown",
    "unknown_goal",      "method_not_allowed", "already_completed", "invalid_plan",
    "plan_laxer",        "no_key_goal",        "guardian_only",     "invalid_domain",
    "too_many_requests", "auth_required",      "wrong_secret",      "locked",
    "method_not_set",    "weak_pin",           "easy_pin",          "weak_password",
    "weak_pattern",      "needs_contact",      "no_contact",        "invalid_code",
    "too_many_grants",
};

struct KindNames {
  std::string_view variant;
  std::string_view display_prefix;
  std::string_view code;
};

// Only the code of a refusal ends in a dot, because code() appends the reason: "denied." and
// "cooldown" give "denied.cooldown".
constexpr std::array<KindNames, 6> kKindNames = {{
    {"Denied", "denied: ", "denied."},
    {"Storage", "storage: ", "error.storage"},
    {"Crypto", "crypto: ", "error.crypto"},
    {"Network", "network: ", "error.network"},
    {"Protocol", "protocol: ", "error.protocol"},
    {"Secret", "system keystore: ", "error.secret"},
}};

const KindNames& names_of(CoreError::Kind kind) {
  return kKindNames[static_cast<size_t>(kind)];
}

// Writes the text as a JSON string, so quotes and line breaks inside it stay escaped in the debug
// form.
std::string quoted(std::string_view text) {
  std::string out;
  json::write(out, text);
  return out;
}

}  // namespace

std::string_view DeniedReason::text() const {
  return kReasonTexts[kind_];
}

CoreError denied(DeniedReason reason) {
  return CoreError(CoreError::Kind::kDenied, std::string(reason.text()), reason.minutes());
}

std::string CoreError::message() const {
  return std::string(names_of(kind_).display_prefix) + text_;
}

std::string CoreError::code() const {
  if (kind_ == Kind::kDenied)
    return std::string(names_of(kind_).code) + text_;
  return std::string(names_of(kind_).code);
}

std::string CoreError::debug() const {
  std::string out = std::string(names_of(kind_).variant) + " { ";
  if (kind_ == Kind::kDenied) {
    out += "reason: " + quoted(text_) + ", cooldown_minutes: " + std::to_string(cooldown_minutes_);
  } else {
    out += "msg: " + quoted(text_);
  }
  return out + " }";
}

ErrorReply error_reply(const CoreError& error) {
  return {error.code(), error.message(), error.cooldown_minutes()};
}

}  // namespace tarnwick_core
