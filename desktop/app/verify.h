// The camera verification of a goal: runs tarnwick-verifier for one check in
// a sandbox that has the camera and no network, checks the one line it
// prints, and reports an approved goal as completed.

#ifndef TARNWICK_APP_VERIFY_H_
#define TARNWICK_APP_VERIFY_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "platform/sandbox.h"

namespace tarnwick_app {

// The process-wide slot of the running verifier, through which the page can
// stop it. Safe to use from any thread.
class VerifierSlot {
 public:
  // Holds `process`, replacing whatever the slot held.
  void set(std::shared_ptr<tarnwick_platform::SandboxedProcess> process);
  // Empties the slot without touching the process.
  void clear();
  // Takes the process out of the slot and kills it; does nothing when the
  // slot is empty. The lock is held during the kill, so a launcher that has
  // just started another verifier records it only afterwards.
  void stop();

 private:
  std::mutex mutex_;
  std::shared_ptr<tarnwick_platform::SandboxedProcess> process_;
};

// How the verifier is run for one check.
struct VerifierRun {
  std::string method;  // "pose" or "reading"
  std::uint16_t target = 0;
  std::chrono::milliseconds limit{0};
};

// Maps the page's method and target to the verifier's, and checks the goal
// id (1 to 32 bytes of a-z, 0-9 and "-"). Fails with "verify.unavailable" for
// a method other than "pose_reps" and "reading_presence" (checked first), then
// with "verify.invalid_goal".
tl::expected<VerifierRun, std::string> plan_verification(std::string_view goal_id,
                                                         std::string_view method,
                                                         std::uint16_t target_minutes);

// An approved check, as it is reported to the agent.
struct Completion {
  std::string goal_id;
  std::string method;  // the goal method's name: "pose_reps" or "reading_presence"
  std::uint8_t score = 0;
  std::uint16_t minutes = 0;

  bool operator==(const Completion&) const = default;
};

// Checks the verifier's result line for the goal asked for. Gives the
// completion to report, or none when the verifier did not approve; fails with
// "verify.no_result", "verify.failed:" and the verifier's error,
// "verify.invalid_result" or "verify.wrong_goal".
tl::expected<std::optional<Completion>, std::string> check_verifier_result(
    std::string_view line, std::string_view goal_id);

// Where the verifier and what it may see are.
struct VerifierSetup {
  std::string bwrap = "/usr/bin/bwrap";
  std::string verifier;
  std::string models;
  // Libraries beside the verifier that it loads (its inference engine).
  std::vector<std::string> libraries;
  std::vector<std::string> cameras;
};

// The installed setup: tarnwick-verifier, its engine library and the folder
// "models" beside the app's own executable, and the machine's video devices.
// Fails with the system's text when the app's own path cannot be found.
tl::expected<VerifierSetup, std::string> installed_verifier_setup();

// The sandbox the verifier runs in (the camera, its models and library, no
// network), started with `arguments`.
tarnwick_platform::SandboxSpec verifier_sandbox(const VerifierSetup& setup,
                                                std::vector<std::string> arguments);

// Sends the completion to the agent; fails with the refusal's code or the
// transport's text.
using ReportCompletion = std::function<tl::expected<void, std::string>(const Completion&)>;

// One whole verification, blocking its thread until the verifier has ended:
// true when the goal was reported completed, false when the verifier did not
// approve; otherwise the failure text.
tl::expected<bool, std::string> run_verification(const VerifierSetup& setup, VerifierSlot& slot,
                                                 std::string_view goal_id, std::string_view method,
                                                 std::uint16_t target_minutes,
                                                 const ReportCompletion& report);

}  // namespace tarnwick_app

#endif  // TARNWICK_APP_VERIFY_H_
