// The command API: the one door through which the app (through the agent's
// local socket server) drives the core. One request text in, one reply text out.
//
//   std::string reply = handle_request(core, now_ms, utc_offset_min,
//                                      agent_status_copy, line);
//
// The caller takes the trusted time and the UTC offset once per request,
// copies the shared AgentStatus under its own lock beforehand, and sends the
// reply followed by a line end. Safe from several threads at once: the
// commands serialise on the core's state lock.
#ifndef TARNWICK_CORE_API_API_H_
#define TARNWICK_CORE_API_API_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/api/api_records.h"
#include "core/base/error.h"
#include "core/state/core.h"

namespace tarnwick_core {

// The longest request that is read, in bytes.
inline constexpr size_t kMaxRequestBytes = 65'536;
// How many platform lines a diagnostic report keeps.
inline constexpr size_t kMaxReportPlatformLines = 8;

// Reads one Request from `request`, runs it and returns the compact JSON of
// the Response, without a line end. Never fails: a request over the size
// limit, an unreadable one and every failure of the command become an error
// reply.
std::string handle_request(const std::shared_ptr<Core>& core, int64_t now_ms,
                           int32_t utc_offset_min, AgentStatus agent, std::string_view request);

// handle_request for a line the caller holds, which may carry a typed
// secret: the line's bytes are overwritten with zeros before this returns,
// whatever the request and its outcome. The agent's socket server uses this one.
std::string handle_request_line(const std::shared_ptr<Core>& core, int64_t now_ms,
                                int32_t utc_offset_min, AgentStatus agent, std::string& line);

// The message of a reply that reports a change the store could not keep
// ("storage: database or disk is full"); none for every other reply. The
// agent logs these.
std::optional<std::string> storage_failure_message(std::string_view reply);

// The reply texts of handle_request for its own failures.
inline constexpr std::string_view kTooLargeReply =
    R"({"type":"error","code":"error.too_large","message":"message too large","cooldown_minutes":0})";
inline constexpr std::string_view kBadRequestReply =
    R"({"type":"error","code":"error.bad_request","message":"invalid request","cooldown_minutes":0})";

// Replies that command handlers build from their results.
Response error_response(const CoreError& error);
Response ok_or_error(const CoreResult<void>& result);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_API_API_H_
