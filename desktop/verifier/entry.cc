/*
 * Runs one verification from the command line to the line and exit code that the caller prints.
 * run_verifier answers the network self-test first, before it looks at any other option; otherwise
 * it reads the options, loads the model, opens the camera, runs the loop for the method, stops the
 * camera and has the outcome checked before it becomes a result. Each step that fails ends the run
 * with an error exit, so a later step can count on the earlier ones.
 */
#include "desktop/verifier/entry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "desktop/verifier/pose.h"
#include "desktop/verifier/reading.h"
#include "platform/unique_fd.h"

namespace tarnwick_verifier {
namespace {

constexpr std::uint16_t kDefaultTarget = 30;
constexpr std::uint16_t kMaxTarget = 600;

std::optional<std::uint16_t> read_u16(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so value is at most 65535 before the next multiplication and
    // cannot wrap in 32 bits.
    if (value > 65535) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint16_t>(value);
}

bool connects(const NetTarget& target) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(target.port);
  if (::inet_pton(AF_INET, target.address.c_str(), &address.sin_addr) != 1) {
    return false;
  }
  tarnwick_platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return false;
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    return true;
  }
  if (errno != EINPROGRESS) {
    return false;
  }
  // The socket does not block, so connect usually only begins here. It becomes writable on success
  // and on failure alike, which is why SO_ERROR must be read too; a timeout leaves polled at 0.
  pollfd ready{fd.get(), POLLOUT, 0};
  int polled;
  do {
    polled = ::poll(&ready, 1, static_cast<int>(target.timeout.count()));
  } while (polled < 0 && errno == EINTR);
  int error = 0;
  socklen_t size = sizeof(error);
  return polled == 1 && ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
         error == 0;
}

}  // namespace

std::optional<std::string_view> arg_value(std::span<const std::string> args,
                                          std::string_view name) {
  auto found = std::find(args.begin(), args.end(), name);
  if (found == args.end() || found + 1 == args.end()) {
    return std::nullopt;
  }
  return std::string_view(*(found + 1));
}

std::uint16_t parse_target(std::optional<std::string_view> text) {
  auto value = text ? read_u16(*text) : std::nullopt;
  if (!value) {
    return kDefaultTarget;
  }
  // Out of range and unreadable differ: "0" gives 1 and "700" gives 600, but "70000" does not fit
  // 16 bits and gives the default 30.
  return std::clamp<std::uint16_t>(*value, 1, kMaxTarget);
}

Exit net_selftest(const NetTarget& target) {
  if (connects(target)) {
    return {"NET_OK\n", 1};
  }
  return {"NET_BLOCKED\n", 0};
}

Exit run_verifier(std::span<const std::string> args, const VerifierSetup& setup) {
  if (std::find(args.begin(), args.end(), "--selftest-net") != args.end()) {
    return net_selftest(setup.selftest);
  }
  std::string goal_id(arg_value(args, "--goal").value_or(""));
  std::uint16_t target = parse_target(arg_value(args, "--target"));
  std::string_view method = arg_value(args, "--method").value_or("");
  bool pose = method == "pose";
  if (!pose && method != "reading") {
    return error_exit("unknown method");
  }

  // Loads exactly the model that the branch below dereferences, and does so before the camera
  // opens, so a missing model never starts it.
  auto models = load_models(setup.models_folder, setup.pins, pose, !pose);
  if (!models) {
    return error_exit(models.error());
  }
  auto camera = open_camera(setup.find_camera);
  if (!camera) {
    return error_exit(camera.error());
  }
  VerifyOutcome outcome;
  if (pose) {
    std::uint32_t count = run_pose_verification(*models->pose, *camera, *setup.clock, target);
    outcome = pose_outcome(count, target, goal_id);
  } else {
    ReadingTracker tracker;
    run_reading_verification(*models->detector, models->detector_size, *camera, *setup.clock,
                             target, tracker);
    outcome = reading_outcome(tracker, target, goal_id);
  }
  (void)camera->stop();
  auto checked = checked_outcome(std::move(outcome));
  if (!checked) {
    return error_exit(checked.error());
  }
  return result_exit(*checked);
}

}  // namespace tarnwick_verifier
