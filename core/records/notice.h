// A notice: a note, left by a replicated event or a silent device, that
// something calls for attention. Notices are kept in the store's notices
// table as compact JSON text: {"id":..,"kind":{"notice":..},"at_ms":..}.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <variant>

#include "core/json/json.h"

namespace tarnwick_core {

// Holds one of seven alternatives. Six carry no data, so only the tag tells them apart in the
// text; RequestAnswered adds its outcome.
struct NoticeKind {
  struct RequestReceived {
    bool operator==(const RequestReceived&) const = default;
  };
  struct RequestAnswered {
    // Without an initializer this is indeterminate after default initialization; RequestAnswered{}
    // gives false.
    bool approved;
    bool operator==(const RequestAnswered&) const = default;
  };
  struct TamperAlert {
    bool operator==(const TamperAlert&) const = default;
  };
  struct EmergencyAlert {
    bool operator==(const EmergencyAlert&) const = default;
  };
  struct DeviceSilent {
    bool operator==(const DeviceSilent&) const = default;
  };
  struct LocalResetStarted {
    bool operator==(const LocalResetStarted&) const = default;
  };
  struct ContactExitScheduled {
    bool operator==(const ContactExitScheduled&) const = default;
  };

  // A default-constructed NoticeKind holds the first alternative, RequestReceived, so reordering
  // the list can change that default. A new alternative needs its own Describe specialization
  // below.
  std::variant<RequestReceived, RequestAnswered, TamperAlert, EmergencyAlert, DeviceSilent,
               LocalResetStarted, ContactExitScheduled>
      value;
  bool operator==(const NoticeKind&) const = default;
};

struct Notice {
  std::string id;  // unique: a second notice with the same id is not stored
  NoticeKind kind;
  int64_t at_ms = 0;
  bool operator==(const Notice&) const = default;
};

std::string notice_json(const Notice& notice);

}  // namespace tarnwick_core

namespace tarnwick_core::json {

// Gives only the tag's key; its value comes from the description of the alternative held, so
// DeviceSilent becomes {"notice":"device_silent"}.
template <>
struct Describe<NoticeKind> {
  static constexpr std::string_view name = "NoticeKind";
  static constexpr std::string_view tag_key = "notice";
};

// Describes an alternative without data: the empty tuple declares no fields beside the tag, and
// #Variant joins the name to its prefix at compile time, as in "NoticeKind::DeviceSilent".
#define TWK_UNIT_NOTICE(Variant, text)                                \
  template <>                                                         \
  struct Describe<NoticeKind::Variant> {                              \
    static constexpr std::string_view name = "NoticeKind::" #Variant; \
    static constexpr std::string_view tag = text;                     \
    static constexpr auto fields = std::tuple{};                      \
  };
// These tags end up in stored notices, so after a rename existing rows still carry the old text.
TWK_UNIT_NOTICE(RequestReceived, "request_received")
TWK_UNIT_NOTICE(TamperAlert, "tamper_alert")
TWK_UNIT_NOTICE(EmergencyAlert, "emergency_alert")
TWK_UNIT_NOTICE(DeviceSilent, "device_silent")
TWK_UNIT_NOTICE(LocalResetStarted, "local_reset_started")
TWK_UNIT_NOTICE(ContactExitScheduled, "contact_exit_scheduled")
#undef TWK_UNIT_NOTICE

template <>
struct Describe<NoticeKind::RequestAnswered> {
  static constexpr std::string_view name = "NoticeKind::RequestAnswered";
  static constexpr std::string_view tag = "request_answered";
  static constexpr auto fields =
      std::tuple{required("approved", &NoticeKind::RequestAnswered::approved)};
};

template <>
struct Describe<Notice> {
  static constexpr std::string_view name = "Notice";
  // All three keys are required: the initializer of at_ms does not make it optional when read.
  static constexpr auto fields =
      std::tuple{required("id", &Notice::id), required("kind", &Notice::kind),
                 required("at_ms", &Notice::at_ms)};
};

}  // namespace tarnwick_core::json
