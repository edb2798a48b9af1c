#pragma once

// Real tarnwick-agent programs on a real network, for end-to-end tests: two
// network namespaces made by the test and joined by a veth pair, and agents
// that each run inside one of them in PID and mount namespaces of their own
// (see private_host/main.cc), so that nothing of the machine's network,
// processes or system folders is touched. Requests reach an agent as the
// app's do: through its socket, from the installed app's program (the test
// client), run inside the agent's namespaces.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/scratch_dir.h"
#include "platform/tests/veth_pair.h"

namespace tarnwick_agent::testing_support {

// A folder holding tarnwick-agent and, as "tarnwick-app", the test client
// with its signature, in the build tree (whose folders only root may change,
// as the agent's check of its app needs).
class AgentInstall {
 public:
  AgentInstall();
  // Empty when the install can serve, else why not.
  const std::string& failure() const { return failure_; }
  const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  tarnwick_platform::testing_support::ScratchDir folder_;
  std::string failure_;
};

// One agent running `service` in the network namespace `netns`, killed with
// everything it started when the object goes. Its own folders (data and
// settings) are fresh ones, or those kept in `kept_folders` when given,
// which last from one agent to the next (see private_host/main.cc).
class PrivateAgent {
 public:
  PrivateAgent(const AgentInstall& install, const std::string& netns,
               const std::filesystem::path& kept_folders = {});
  ~PrivateAgent();
  PrivateAgent(const PrivateAgent&) = delete;
  PrivateAgent& operator=(const PrivateAgent&) = delete;

  enum class Start { kServing, kRefused, kFailed };
  // Waits until the agent answers a request (kServing), or the machine
  // refused it namespaces (kRefused), or it ended otherwise or did not answer
  // within `limit` (kFailed).
  Start wait_until_serving(std::chrono::milliseconds limit);
  // Asks the agent to stop, as the service manager does at shutdown, and
  // waits up to `limit` for it to end; whether it ended.
  bool stop(std::chrono::milliseconds limit);
  // The agent's reply line (without its line feed) to the request `json`,
  // or empty when none came.
  std::string request(const std::string& json) const;
  // The agent's own log, for the messages of failed checks, followed by
  // what it wrote to standard error (log lines its file did not take).
  std::string log() const;
  // Runs `program` with `args` as the user with id `uid` inside the agent's
  // namespaces, as an app of a user's session; the id of the process that
  // waits for it, whose end shows the program's, or -1.
  pid_t run_as_user(uid_t uid, const std::string& program,
                    const std::vector<std::string>& args) const;
  // Where this process sees `path` of the agent's own mounts ("/var/lib/tarnwick").
  std::filesystem::path seen_from_outside(const std::filesystem::path& path) const;

 private:
  std::filesystem::path install_;
  tarnwick_platform::testing_support::ScratchDir scratch_;
  pid_t host_ = -1;
  // The private host's exit status, once it ended.
  std::optional<int> ended_;
};

// The create_profile request of a profile whose day lasts all day and has no
// goals yet; `free_days` is its set of weekdays off (127: every day).
std::string all_day_profile(int free_days);

// The pairing_join request for the offer text `offer`, naming the joining
// device `label`.
std::string join_request(const std::string& offer, const std::string& label);

// The `value` of a text reply, or empty when the reply is another one.
std::string text_value(const std::string& reply);

// What `program` run with `args` wrote to its standard output, without the
// last line feed; empty when it failed.
std::string program_output(const std::string& program, const std::vector<std::string>& args);

// Asks `ask` until `done` holds for its answer or `limit` has passed; the
// last answer.
template <typename Ask, typename Done>
auto poll_until(std::chrono::milliseconds limit, Ask ask, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto answer = ask();
  while (!done(answer) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    answer = ask();
  }
  return answer;
}

}  // namespace tarnwick_agent::testing_support
