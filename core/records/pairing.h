// The two records of pairing a new device into a profile.
//
// The inviting device writes a `PairingOffer` (shown as text or QR code);
// the joining device reads it, and answers with a `JoinRequest` describing
// itself, sealed to the offer's ephemeral key. Both are written as compact
// JSON objects with their keys in declaration order; every key is required
// when read, and the array form is read as well.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/json/json.h"

namespace tarnwick_core {

struct PairingOffer {
  uint8_t v = 2;
  std::string token;               // 16 random bytes as 32 lowercase hex digits
  std::string eph;                 // age recipient of the offer's ephemeral key
  std::string inviter;             // the profile's genesis author (64 hex digits)
  std::string node_id;             // the inviting device's endpoint id (64 hex digits)
  std::vector<std::string> addrs;  // "10.0.0.2:47800", "[fd00::2]:47800"
  bool operator==(const PairingOffer&) const = default;
};

// The joining device as a member without its role, which the inviting
// device gives when it confirms.
struct JoinRequest {
  std::string device_id;
  std::string age_recipient;
  std::string label;
  std::string node_id;
  bool time_source = false;
  bool operator==(const JoinRequest&) const = default;
};

}  // namespace tarnwick_core

namespace tarnwick_core::json {

template <>
struct Describe<PairingOffer> {
  static constexpr std::string_view name = "PairingOffer";
  static constexpr auto fields = std::tuple{required("v", &PairingOffer::v),
                                            required("token", &PairingOffer::token),
                                            required("eph", &PairingOffer::eph),
                                            required("inviter", &PairingOffer::inviter),
                                            required("node_id", &PairingOffer::node_id),
                                            required("addrs", &PairingOffer::addrs)};
};

template <>
struct Describe<JoinRequest> {
  static constexpr std::string_view name = "JoinRequest";
  static constexpr auto fields =
      std::tuple{required("device_id", &JoinRequest::device_id),
                 required("age_recipient", &JoinRequest::age_recipient),
                 required("label", &JoinRequest::label), required("node_id", &JoinRequest::node_id),
                 required("time_source", &JoinRequest::time_source)};
};

}  // namespace tarnwick_core::json
