/*
 * Carries one check from the page's request to a reported completion. run_verification plans the
 * run, builds the sandbox description, blocks while the verifier works and then judges the line it
 * printed; only an approved result reaches the report callback. While the process runs it sits in
 * the VerifierSlot, whose mutex lets another thread stop it. Failures travel as text, and the
 * first one ends the check.
 */
#include "desktop/app/verify.h"

#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

namespace tarnwick_app {
namespace {

constexpr std::size_t kMaxGoalIdBytes = 32;
constexpr std::uint16_t kPoseRepetitions = 20;
constexpr std::uint16_t kMaxReadingMinutes = 600;
constexpr std::chrono::minutes kGraceAfterTarget{10};

// Length is counted in bytes, and the ranges are spelled out so that the locale has no say in what
// passes.
bool valid_goal_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxGoalIdBytes &&
         std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
         });
}

// The length of the valid UTF-8 sequence at the start of `bytes`, or 0.
std::size_t utf8_sequence_length(std::string_view bytes) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // Reads the first byte unchecked, so `bytes` must not be empty; the loop in lossy_utf8 ensures
  // that.
  unsigned char lead = byte(0);
  if (lead < 0x80) {
    return 1;
  }
  // Leads 0x80 to 0xC1 give 0: they are continuation bytes, or could only begin an overlong form.
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  // The size test has to come before the reads below, which rely on `length` bytes being there.
  if (length == 0 || lead > 0xF4 || bytes.size() < length) {
    return 0;
  }
  // The second byte's range excludes overlong forms, surrogates and values
  // above U+10FFFF.
  unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  if (byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) {
      return 0;
    }
  }
  return length;
}

// The bytes as text, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  while (!bytes.empty()) {
    std::size_t length = utf8_sequence_length(bytes);
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      // Skips a single byte, not the length the lead promised, so valid text after a broken lead
      // survives: C3 41 becomes U+FFFD and "A".
      length = 1;
    } else {
      text.append(bytes.substr(0, length));
    }
    bytes.remove_prefix(length);
  }
  return text;
}

// A result key's value read as a count: a JSON integer of 0 or more, capped;
// anything else counts as 0.
std::uint64_t count_at_most(const nlohmann::json& value, std::uint64_t cap) {
  // The parser stores integers of 0 or more as unsigned, so -1, 5.0 and "5" all give 0, while 150
  // with a cap of 100 gives 100.
  return value.is_number_unsigned() ? std::min(value.get<std::uint64_t>(), cap) : 0;
}

// A member of the result, JSON null when absent or when the result is no
// object.
const nlohmann::json& member(const nlohmann::json& result, const char* key) {
  // Static because the function returns a reference, which must outlive the call.
  static const nlohmann::json null;
  if (!result.is_object()) {
    return null;
  }
  auto found = result.find(key);
  return found == result.end() ? null : *found;
}

std::vector<std::string> video_devices() {
  std::vector<std::string> devices;
  glob_t found{};
  // A glob without matches returns nonzero, which leaves the list empty rather than failing.
  if (::glob("/dev/video*", 0, nullptr, &found) == 0) {
    devices.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
  }
  ::globfree(&found);
  return devices;
}

}  // namespace

void VerifierSlot::set(std::shared_ptr<tarnwick_platform::SandboxedProcess> process) {
  std::lock_guard lock(mutex_);
  process_ = std::move(process);
}

void VerifierSlot::clear() {
  std::lock_guard lock(mutex_);
  process_.reset();
}

void VerifierSlot::stop() {
  std::lock_guard lock(mutex_);
  // The local pointer keeps the process alive through the kill, and the emptied slot makes a
  // second stop do nothing.
  if (auto process = std::exchange(process_, nullptr)) {
    process->kill();
  }
}

tl::expected<VerifierRun, std::string> plan_verification(std::string_view goal_id,
                                                         std::string_view method,
                                                         std::uint16_t target_minutes) {
  VerifierRun run;
  if (method == "pose_reps") {
    run.method = "pose";
    run.target = kPoseRepetitions;
  } else if (method == "reading_presence") {
    run.method = "reading";
    // A target of 0 becomes 1 minute and 1000 becomes 600.
    run.target = std::clamp<std::uint16_t>(target_minutes, 1, kMaxReadingMinutes);
  } else {
    return tl::unexpected(std::string("verify.unavailable"));
  }
  if (!valid_goal_id(goal_id)) {
    return tl::unexpected(std::string("verify.invalid_goal"));
  }
  // The target counts as minutes for both methods: 20 repetitions allow 20 + 10 = 30 minutes, a
  // reading of 45 allows 55.
  run.limit = std::chrono::minutes(run.target) + kGraceAfterTarget;
  return run;
}

tl::expected<std::optional<Completion>, std::string> check_verifier_result(
    std::string_view line, std::string_view goal_id) {
  // Replacing bad bytes first keeps one stray byte inside a string from making the whole line
  // unparsable. With exceptions off, a syntax error yields a discarded value.
  nlohmann::json result = nlohmann::json::parse(lossy_utf8(line), nullptr, false);
  if (result.is_discarded()) {
    return tl::unexpected(std::string("verify.no_result"));
  }
  // Tested before the other members, so an error text wins even if the line also says approved. An
  // "error" that is not a string is passed over.
  if (const auto& error = member(result, "error"); error.is_string()) {
    return tl::unexpected("verify.failed:" + error.get<std::string>());
  }
  Completion completion;
  const auto& method = member(result, "method");
  if (method == "PoseReps") {
    completion.method = "pose_reps";
  } else if (method == "ReadingPresence") {
    completion.method = "reading_presence";
  } else {
    return tl::unexpected(std::string("verify.invalid_result"));
  }
  // Comes before the approval test, so a refusal that names another goal is an error too. get_ref
  // needs the string check ahead of it.
  if (const auto& id = member(result, "goal_id");
      !id.is_string() || id.get_ref<const std::string&>() != goal_id) {
    return tl::unexpected(std::string("verify.wrong_goal"));
  }
  // Only the JSON value true approves; a missing member, 1 or "true" does not.
  if (member(result, "approved") != true) {
    return std::optional<Completion>();
  }
  completion.goal_id = goal_id;
  // Capped before the cast, since a score of 300 would otherwise wrap to 44 in eight bits.
  completion.score = static_cast<std::uint8_t>(count_at_most(member(result, "score"), 100));
  completion.minutes = static_cast<std::uint16_t>(count_at_most(member(result, "minutes"), 1440));
  return completion;
}

tl::expected<VerifierSetup, std::string> installed_verifier_setup() {
  std::error_code error;
  // The link names the running executable itself, so the lookup does not depend on the working
  // directory.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return tl::unexpected(error.message());
  }
  VerifierSetup setup;
  setup.verifier = (self.parent_path() / "tarnwick-verifier").string();
  setup.models = (self.parent_path() / "models").string();
  setup.libraries = {(self.parent_path() / "libonnxruntime.so.1").string()};
  setup.cameras = video_devices();
  return setup;
}

tarnwick_platform::SandboxSpec verifier_sandbox(const VerifierSetup& setup,
                                                std::vector<std::string> arguments) {
  tarnwick_platform::SandboxSpec spec;
  spec.bwrap = setup.bwrap;
  spec.argv = {setup.verifier};
  spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
  spec.read_only_paths = setup.libraries;
  spec.read_only_paths.push_back(setup.models);
  spec.devices = setup.cameras;
  return spec;
}

tl::expected<bool, std::string> run_verification(const VerifierSetup& setup, VerifierSlot& slot,
                                                 std::string_view goal_id, std::string_view method,
                                                 std::uint16_t target_minutes,
                                                 const ReportCompletion& report) {
  auto run = plan_verification(goal_id, method, target_minutes);
  if (!run) {
    return tl::unexpected(std::move(run.error()));
  }
  auto spec = verifier_sandbox(setup, {"--method", run->method, "--goal", std::string(goal_id),
                                       "--target", std::to_string(run->target)});
  // The callback puts the process in the slot, so that stop() can reach it while this thread
  // waits.
  auto output = tarnwick_platform::run_sandboxed_for_line(
      spec, run->limit, [&slot](auto process) { slot.set(std::move(process)); });
  // Done before the output is looked at, so that a failed run leaves no process behind in the slot
  // either.
  slot.clear();
  if (!output) {
    return tl::unexpected("verify.sandbox_failed:" + output.error());
  }
  auto completion = check_verifier_result(output->line, goal_id);
  if (!completion) {
    return tl::unexpected(std::move(completion.error()));
  }
  // The outer level holds failure and the inner one approval: an empty completion is a finished
  // check without approval, not an error.
  if (!*completion) {
    return false;
  }
  // True is returned only once the report has succeeded; its error text is passed on unchanged.
  if (auto reported = report(**completion); !reported) {
    return tl::unexpected(std::move(reported.error()));
  }
  return true;
}

}  // namespace tarnwick_app
