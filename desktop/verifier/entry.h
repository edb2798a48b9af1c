#pragma once

// The verifier's whole run: options, the one model its method needs, the
// camera, the verification, and the one line it prints with its exit code.
//
//   Exit exit = run_verifier(args, setup);   // args[0] is the program's path
//   // print exit.line, then end with exit.code
//
// Nothing here prints: the caller writes the line.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/verifier/capture.h"
#include "desktop/verifier/loop_clock.h"
#include "desktop/verifier/models.h"
#include "desktop/verifier/outcome.h"

namespace tarnwick_verifier {

// The value after the first argument equal to `name` (whatever it looks
// like), or none when the option is absent or is the last argument.
std::optional<std::string_view> arg_value(std::span<const std::string> args, std::string_view name);

// The target: 30 when absent or unreadable (anything but an optional "+"
// and digits up to 65,535), else clamped to 1..600.
std::uint16_t parse_target(std::optional<std::string_view> text);

// Where the network self-test tries to connect.
struct NetTarget {
  std::string address;  // IPv4, dotted
  std::uint16_t port = 443;
  std::chrono::milliseconds timeout{3000};
};

// "NET_OK" with exit code 1 when a TCP connection to `target` is
// established (and closed at once, nothing sent); "NET_BLOCKED" with exit
// code 0 on any failure.
Exit net_selftest(const NetTarget& target);

// What the run takes from outside.
struct VerifierSetup {
  std::filesystem::path models_folder;
  PinnedModels pins;
  FindCamera find_camera;
  LoopClock* clock = nullptr;
  NetTarget selftest;
};

Exit run_verifier(std::span<const std::string> args, const VerifierSetup& setup);

}  // namespace tarnwick_verifier
