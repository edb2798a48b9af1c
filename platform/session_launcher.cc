/*
 * Starts a program for whoever is at seat0. launch gets the user and session class from
 * active_console_session, has user_manager_launch_args build the arguments, and runs systemd-run
 * with them.
 */
#include "platform/session_launcher.h"

#include <pwd.h>
#include <systemd/sd-login.h>

#include <cstdlib>
#include <memory>

#include "platform/spawn.h"

namespace tarnwick_platform {
namespace {

constexpr const char* kSystemdRun = "/usr/bin/systemd-run";

// sd-login returns strings from malloc, which the caller must release with free.
struct FreeText {
  void operator()(char* text) const { std::free(text); }
};
using OwnedText = std::unique_ptr<char, FreeText>;

std::optional<std::string> user_name(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r stores the strings here and pw_name points into it, so the name is copied out
  // before returning. An entry that does not fit counts as not found.
  std::string buffer(16384, '\0');
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return std::string(entry.pw_name);
}

}  // namespace

tl::expected<std::vector<std::string>, std::string> user_manager_launch_args(
    const ConsoleSession& session, const std::string& program,
    const std::vector<std::string>& args) {
  if (session.session_class == "greeter") {
    return tl::unexpected(std::string("nobody is signed in at the console"));
  }
  // User "ann" gives --machine=ann@.host, her manager on the local machine. "--" keeps systemd-run
  // from taking the program's own arguments as options, and --collect unloads the unit even if it
  // failed.
  std::vector<std::string> launch = {
      "--user", "--machine=" + session.user + "@.host", "--quiet", "--collect", "--", program};
  launch.insert(launch.end(), args.begin(), args.end());
  return launch;
}

std::optional<ConsoleSession> LogindSessionLauncher::active_console_session() {
  char* raw_session = nullptr;
  uid_t uid = 0;
  // A failed query and a seat without an active session both come out as none, which launch treats
  // as nothing to do.
  if (sd_seat_get_active("seat0", &raw_session, &uid) < 0 || raw_session == nullptr) {
    return std::nullopt;
  }
  const OwnedText session(raw_session);
  char* raw_class = nullptr;
  if (sd_session_get_class(session.get(), &raw_class) < 0) {
    return std::nullopt;
  }
  const OwnedText session_class(raw_class);
  const auto user = user_name(uid);
  if (!user) {
    return std::nullopt;
  }
  return ConsoleSession{*user, session_class.get()};
}

tl::expected<void, std::string> LogindSessionLauncher::launch(
    const std::string& program, const std::vector<std::string>& args) {
  const auto session = active_console_session();
  if (!session) {
    return {};
  }
  const auto launch_args = user_manager_launch_args(*session, program, args);
  if (!launch_args) {
    return tl::unexpected(launch_args.error());
  }
  // Waits for systemd-run, not for the program: without --wait it returns once the unit was
  // started.
  const auto result = run_program(kSystemdRun, *launch_args);
  if (!result) {
    return tl::unexpected(result.error());
  }
  if (!result->succeeded()) {
    return tl::unexpected("systemd-run failed: " + result->err);
  }
  return {};
}

}  // namespace tarnwick_platform
