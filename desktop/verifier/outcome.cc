#include "desktop/verifier/outcome.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tarnwick_verifier {
namespace {

constexpr std::size_t kMaxGoalIdBytes = 32;
constexpr int kResultCode = 0;
constexpr int kErrorCode = 2;

// Compact JSON; text that is not UTF-8 (an engine's message) is mended, never
// a reason to print nothing.
std::string line_of(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string_view method_name(VerifierMethod method) {
  switch (method) {
    case VerifierMethod::kFoodPhoto:
      return "FoodPhoto";
    case VerifierMethod::kReadingPresence:
      return "ReadingPresence";
    case VerifierMethod::kPageOcr:
      return "PageOcr";
    case VerifierMethod::kSummary:
      return "Summary";
    case VerifierMethod::kPoseReps:
      return "PoseReps";
  }
  return "";
}

bool valid_goal_id(std::string_view goal_id) {
  return !goal_id.empty() && goal_id.size() <= kMaxGoalIdBytes &&
         std::all_of(goal_id.begin(), goal_id.end(), [](char c) {
           return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
         });
}

tl::expected<VerifyOutcome, std::string> checked_outcome(VerifyOutcome outcome) {
  if (!valid_goal_id(outcome.goal_id)) {
    return tl::unexpected(std::string("invalid goal"));
  }
  return outcome;
}

Exit result_exit(const VerifyOutcome& outcome) {
  // A JSON object keeps its keys sorted, so the line's key order never
  // depends on the order they are set in.
  nlohmann::json result;
  result["approved"] = outcome.approved;
  result["goal_id"] = outcome.goal_id;
  result["method"] = method_name(outcome.method);
  result["minutes"] = outcome.minutes;
  result["score"] = outcome.score;
  return {line_of(result), kResultCode};
}

Exit error_exit(std::string_view message) {
  return {line_of({{"error", message}}), kErrorCode};
}

}  // namespace tarnwick_verifier
