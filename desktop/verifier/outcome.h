#pragma once

// What one run of the verifier tells the app: a result line (the outcome of
// a verification) or an error line, each one compact JSON object followed by
// a line feed, and the exit code that goes with it.

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace tarnwick_verifier {

// The goal methods the app and the agent share; this program produces only
// kPoseReps and kReadingPresence.
enum class VerifierMethod { kFoodPhoto, kReadingPresence, kPageOcr, kSummary, kPoseReps };

// The method's name in the result line ("PoseReps").
std::string_view method_name(VerifierMethod method);

struct VerifyOutcome {
  std::string goal_id;
  VerifierMethod method = VerifierMethod::kPoseReps;
  bool approved = false;
  std::uint8_t score = 0;     // percent of the target, at most 100
  std::uint16_t minutes = 0;  // minutes of reading; 0 for repetitions
};

// Whether `goal_id` is 1 to 32 bytes of "-", "0" to "9" and "a" to "z".
bool valid_goal_id(std::string_view goal_id);

// The outcome as given, or "invalid goal" when its goal id breaks the rule.
tl::expected<VerifyOutcome, std::string> checked_outcome(VerifyOutcome outcome);

// How the process ends: the one line it prints (with its line feed) and its
// exit code.
struct Exit {
  std::string line;
  int code = 0;

  bool operator==(const Exit&) const = default;
};

// The result line, keys in alphabetical order, exit code 0.
Exit result_exit(const VerifyOutcome& outcome);
// The error line {"error":message}, exit code 2.
Exit error_exit(std::string_view message);

}  // namespace tarnwick_verifier
