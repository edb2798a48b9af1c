#pragma once

// The agent's service main: it opens what the agent works with, starts the
// worker threads and runs the service loop until shutdown.
//
// The core (store, event log, rules, command API, peer endpoint) is reached
// through ServiceCore: CoreService (core_service.h) in the shipped agent, a
// double in tests. The service main owns nothing of the core beyond its
// handle.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "core/api/api_records.h"
#include "core/log/secret_store.h"
#include "desktop/agent/logger.h"
#include "desktop/agent/paths.h"
#include "platform/clock.h"
#include "platform/local_socket.h"
#include "platform/mdns.h"

namespace tarnwick_agent {

class SharedAgentStatus;  // agent_status.h

// What LAN discovery asks of the core (see core/net/discovery.h).
class DiscoveryCore {
 public:
  virtual ~DiscoveryCore() = default;

  // This device's discovery tag at `now_ms`; none without a profile key.
  virtual std::optional<std::string> discovery_tag(int64_t now_ms) = 0;
  // Stores the address of the member announcing `tag`; true when stored.
  virtual bool parse_peer_addrs(int64_t now_ms, std::string_view tag, std::string_view address,
                                uint16_t port) = 0;
};

// What the service host uses of the agent's core. Every operation may be
// called from any thread; none of them may be called while the caller holds
// the core's state lock.
class ServiceCore : public DiscoveryCore {
 public:
  // Marks this device as a source of signed time for its peers.
  virtual tl::expected<void, std::string> set_time_source() = 0;
  // Starts the listening peer endpoint on `port`; the error text says why
  // it could not listen.
  virtual tl::expected<void, std::string> peer_net_start(uint16_t port) = 0;
  // Ends the peer network for good at shutdown and returns once none of
  // its threads runs any more, so that none outlives the service.
  virtual void peer_net_stop() = 0;
  // One peer sync round (see core/net/sync_round.h): the number of peers
  // with which an exchange completed, or the error's display text.
  virtual tl::expected<uint32_t, std::string> sync_round(int64_t wall_ms, int64_t tick_ms) = 0;
  // Whether the profile has members (this device belongs to a profile).
  virtual bool has_members() = 0;
  // The trusted current time for a wall-clock reading and a tick count.
  virtual int64_t trusted_now_ms(int64_t wall_ms, int64_t tick_ms) = 0;
  // Appends this device's tamper event "service_stopped" at `now_ms`; the
  // outcome is of no interest to the caller (a failure to store it is logged).
  virtual void record_service_stopped(int64_t now_ms) = 0;
  // Writes the store's write-ahead log into its database file, so that
  // damage to the log file can lose no more than was written since.
  virtual tl::expected<void, std::string> checkpoint() = 0;
  // The command API: one request line in, one reply line out, never empty.
  // The `status` reply carries `agent`, a copy of the agent's status record
  // whose `core` the command fills with the day's status. The line may carry
  // a typed secret: its bytes are overwritten with zeros before this
  // returns.
  virtual std::string handle_request(int64_t now_ms, int32_t utc_offset_minutes,
                                     tarnwick_core::AgentStatus agent, std::string& line) = 0;
};

// Opens the core on its database, reading and storing its keys through the
// secret store; the error is the core's error text.
using CoreOpener = std::function<tl::expected<std::shared_ptr<ServiceCore>, std::string>(
    const std::filesystem::path& database, std::shared_ptr<tarnwick_core::SecretStore> secrets)>;

// The loop that runs on the service thread until the flag is set (the
// enforcement loop), writing its fields of the agent's status record.
// Without one the service thread just waits for the flag.
using ServiceLoop = std::function<void(ServiceCore& core, SharedAgentStatus& status,
                                       const std::atomic<bool>& shutdown)>;

// The agent's stop flag: set once SIGTERM arrives, never cleared.
using ShutdownFlag = std::shared_ptr<std::atomic<bool>>;

// The body of the family web filter's thread (family_service.h), given a
// share of the core and the stop flag. Without one no such thread starts.
using FamilyThread = std::function<void(std::shared_ptr<ServiceCore> core, ShutdownFlag shutdown)>;

// Starts the mDNS responder of the LAN thread (platform/mdns.h).
using MdnsStarter =
    std::function<tl::expected<std::unique_ptr<tarnwick_platform::Mdns>, std::string>()>;

// What the service main is given: the fixed places, the clock, the core and
// the service loop. The shipped program passes the real ones.
struct ServiceEnvironment {
  AgentPaths paths;
  std::filesystem::path executable;  // the agent's own program file
  std::shared_ptr<const tarnwick_platform::Clock> clock;
  CoreOpener open_core;
  ServiceLoop run_loop;
  FamilyThread run_family;
  // How often the store's write-ahead log is written into its file while
  // the service runs; it is also written once at stop.
  std::chrono::milliseconds checkpoint_interval{60'000};
  // The LAN thread's responder; without one no LAN thread starts.
  MdnsStarter start_mdns;
  // The lowest level the log keeps.
  LogLevel log_level = LogLevel::kInfo;
};

// The port the peer endpoint listens on.
inline constexpr uint16_t kPeerPort = 47800;

// The clock tick: the trusted current time and the local UTC offset in
// minutes. The offset is read after the time, so a tick taken across a
// change of daylight-saving time pairs the first reading's time with the
// second reading's offset.
struct Tick {
  int64_t now_ms;
  int32_t utc_offset_minutes;
};
Tick clock_tick(ServiceCore& core, const tarnwick_platform::Clock& clock);

// At service start: records a tamper event when `alive` shows the machine
// ran more than five minutes without the agent (see downtime.h). Silent.
void check_downtime_gap(ServiceCore& core, const std::filesystem::path& alive_file,
                        const tarnwick_platform::Clock& clock);

// One request line from the app: a copy of the status record (taken and
// released before the core's lock), a clock tick, then the command API. The
// copies of the line made here are wiped before they are freed; `line`
// itself stays the caller's to wipe.
std::string ipc_request_task(ServiceCore& core, const tarnwick_platform::Clock& clock,
                             const SharedAgentStatus& status, std::string_view line);

// The IPC server's handler: ipc_request_task on shared handles, for any
// number of connections at once.
tarnwick_platform::LocalLineServer::Handler request_handler(
    std::shared_ptr<ServiceCore> core, std::shared_ptr<const tarnwick_platform::Clock> clock,
    std::shared_ptr<const SharedAgentStatus> status);

// The service main. Reports readiness at once, then opens the data folder
// (made private: folders 0700, files 0600), the secret store and the core,
// marks the device as a time source, starts the peer endpoint (a failure is
// logged and the start goes on), checks the downtime, creates the agent's
// status record and the sync wake channel, starts the sync, LAN, family, IPC
// and checkpoint threads in that order and runs the service loop until
// `shutdown` is set, then checkpoints the store once more. A failure before
// the peer endpoint is logged as "the service ended with an error" and ends
// the start with no thread started. Worker threads are never joined: the
// process ends with them.
void agent_service_main(const ServiceEnvironment& environment, const ShutdownFlag& shutdown);

}  // namespace tarnwick_agent
