// Failures of the core as values: every operation that can fail returns a
// CoreError, either a refusal of a command (Denied, with its reason and, for
// some reasons, a number of minutes) or a failure of the store, of key
// material and ciphers, of the network, of an event or peer message, or of
// the system key store.
#ifndef TARNWICK_CORE_BASE_ERROR_H_
#define TARNWICK_CORE_BASE_ERROR_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace tarnwick_core {

// Why a command was refused. Only kCooldown and kLocked carry minutes; every
// other reason holds 0.
class DeniedReason {
 public:
  enum Kind : uint8_t {
    kNotConfigured,
    kWrongState,
    kNoPermitsLeft,
    kCooldown,
    kUnknownGoal,
    kMethodNotAllowed,
    kAlreadyCompleted,
    kInvalidPlan,
    kPlanLaxer,
    kNoKeyGoal,
    kGuardianOnly,
    kInvalidDomain,
    kTooManyRequests,
    kAuthRequired,
    kWrongSecret,
    kLocked,
    kMethodNotSet,
    kWeakPin,
    kEasyPin,
    kWeakPassword,
    kWeakPattern,
    kNeedsContact,
    kNoContact,
    kInvalidCode,
    kTooManyGrants,
  };

  // Implicit so that a plain reason reads naturally at the call site:
  // denied(DeniedReason::kWrongState).
  constexpr DeniedReason(Kind kind, uint16_t minutes = 0)  // NOLINT
      : kind_(kind), minutes_(kind == kCooldown || kind == kLocked ? minutes : 0) {}

  constexpr Kind kind() const { return kind_; }
  constexpr uint16_t minutes() const { return minutes_; }
  // The reason as it appears in codes and messages, e.g. "no_permits_left".
  std::string_view text() const;

  friend constexpr bool operator==(DeniedReason, DeniedReason) = default;

 private:
  Kind kind_;
  uint16_t minutes_;
};

class CoreError {
 public:
  enum class Kind : uint8_t { kDenied, kStorage, kCrypto, kNetwork, kProtocol, kSecret };

  static CoreError storage(std::string msg) { return {Kind::kStorage, std::move(msg), 0}; }
  static CoreError crypto(std::string msg) { return {Kind::kCrypto, std::move(msg), 0}; }
  static CoreError network(std::string msg) { return {Kind::kNetwork, std::move(msg), 0}; }
  static CoreError protocol(std::string msg) { return {Kind::kProtocol, std::move(msg), 0}; }
  static CoreError secret(std::string msg) { return {Kind::kSecret, std::move(msg), 0}; }
  // Use denied() to make a refusal from a reason.
  friend CoreError denied(DeniedReason reason);

  Kind kind() const { return kind_; }
  // The reason text of a refusal, the message of any other failure.
  const std::string& text() const { return text_; }
  uint16_t cooldown_minutes() const { return cooldown_minutes_; }

  // The display text: "denied: cooldown", "storage: disk I/O error", ...
  std::string message() const;
  // The machine-readable code: "denied.cooldown", "error.storage", ...
  std::string code() const;
  // The variant with its fields, e.g. Storage { msg: "x" }; for diagnostics only.
  std::string debug() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  CoreError(Kind kind, std::string text, uint16_t minutes)
      : kind_(kind), text_(std::move(text)), cooldown_minutes_(minutes) {}

  Kind kind_;
  std::string text_;
  uint16_t cooldown_minutes_;
};

CoreError denied(DeniedReason reason);

// What the command API sends back for a failure.
struct ErrorReply {
  std::string code;
  std::string message;
  uint16_t cooldown_minutes = 0;

  friend bool operator==(const ErrorReply&, const ErrorReply&) = default;
};

ErrorReply error_reply(const CoreError& error);

template <typename T>
using CoreResult = tl::expected<T, CoreError>;

// The failure side of a CoreResult, for `return fail(CoreError::storage(...))`.
inline tl::unexpected<CoreError> fail(CoreError error) {
  return tl::unexpected<CoreError>(std::move(error));
}

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_BASE_ERROR_H_
