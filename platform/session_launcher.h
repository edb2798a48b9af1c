#pragma once

// Starting a program in the session of the user at the console.
//
// `LogindSessionLauncher` asks logind for the active session of seat0 and
// starts the program through that user's own service manager, so that it
// runs as the user, with the session's environment, outside the agent's
// control group. Tests use a double of `SessionLauncher`.

#include <sys/types.h>

#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace tarnwick_platform {

class SessionLauncher {
 public:
  virtual ~SessionLauncher() = default;

  // Starts `program` (an absolute path) with `args` and does not wait for
  // it. Without an active console session nothing is started, which is not
  // an error; a sign-in screen at the console is one.
  virtual tl::expected<void, std::string> launch(const std::string& program,
                                                 const std::vector<std::string>& args) = 0;
};

// The active session of a seat, as logind describes it.
struct ConsoleSession {
  std::string user;
  std::string session_class;  // "user", "greeter", ...
};

// The systemd-run arguments that start `program` in the session's user
// manager, or the reason why nobody can be given the program.
tl::expected<std::vector<std::string>, std::string> user_manager_launch_args(
    const ConsoleSession& session, const std::string& program,
    const std::vector<std::string>& args);

class LogindSessionLauncher : public SessionLauncher {
 public:
  tl::expected<void, std::string> launch(const std::string& program,
                                         const std::vector<std::string>& args) override;

  // The active session of seat0, or none.
  static std::optional<ConsoleSession> active_console_session();
};

}  // namespace tarnwick_platform
