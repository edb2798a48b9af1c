/*
 * Installs the agent in a throwaway folder, starts it through the private host program and talks
 * to it from the test process. The process started here is the host, not the agent, and its id is
 * the key to the rest: requests and user programs run in its namespaces, files inside are read
 * through its root, and killing it ends the agent. Once the host has been waited for, its id
 * becomes -1 and its status is kept.
 */
#include "desktop/agent/tests/private_agents.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "desktop/agent/signer.h"
#include "platform/file_owner.h"
#include "platform/spawn.h"

extern char** environ;

namespace tarnwick_agent::testing_support {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNsenter = "/usr/bin/nsenter";
// Where the agent serves inside its own mounts.
constexpr const char* kAgentSocket = "/run/tarnwick/agent.sock";
// The private host's exit code when the machine refuses the namespaces.
constexpr int kCannotRun = 77;
// Where the private host's standard error goes, in the agent's scratch folder.
constexpr const char* kStandardError = "stderr";

// `texts` as the null-ended list of C strings that exec takes.
std::vector<char*> c_list(std::vector<std::string>& texts) {
  std::vector<char*> list;
  for (auto& text : texts)
    list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

}  // namespace

AgentInstall::AgentInstall() : folder_(fs::path(TWK_TEST_CLIENT).parent_path()) {
  chmod(folder_.path().c_str(), 0755);
  std::error_code error;
  // Links, not copies: the same files, found without copying megabytes.
  for (const auto& [from, name] :
       {std::pair<fs::path, const char*>{TWK_AGENT_PROGRAM, "tarnwick-agent"},
        {TWK_TEST_CLIENT, "tarnwick-app"},
        {signature_path(TWK_TEST_CLIENT), "tarnwick-app.minisig"}}) {
    fs::create_hard_link(from, folder_ / name, error);
    // A link can fail where a copy still works, across file systems for one. The copy overwrites
    // `error`, so the next check sees the last attempt.
    if (error)
      fs::copy_file(from, folder_ / name, error);
    if (error) {
      failure_ = "cannot install " + from.string() + ": " + error.message();
      return;
    }
  }
  if (!tarnwick_platform::only_root_can_change(folder_ / "tarnwick-app")) {
    failure_ = "the agent trusts its app only in folders only root can change";
  }
}

PrivateAgent::PrivateAgent(const AgentInstall& install, const std::string& netns,
                           const fs::path& kept_folders)
    : install_(install.folder()) {
  const fs::path scratch = scratch_ / "system";
  fs::create_directory(scratch);
  std::vector<std::string> args = {TWK_PRIVATE_HOST, netns, scratch.string()};
  // The host looks for this option right after the scratch folder and takes the next argument as
  // the program, so the order is fixed.
  if (!kept_folders.empty())
    args.push_back("--keep=" + kept_folders.string());
  args.push_back((install_ / "tarnwick-agent").string());
  args.push_back("service");
  // With debug records, the log of a failed check shows when discovery and
  // sync took each step.
  std::vector<std::string> variables = {"TWK_AGENT_LOG=debug"};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // rfind from position 0 tests for a prefix: TWK_AGENT_LOG=info is dropped, leaving the debug
    // entry without a rival, while MY_TWK_AGENT_LOG=info stays.
    if (std::string_view(*entry).rfind("TWK_AGENT_LOG=", 0) != 0)
      variables.emplace_back(*entry);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (scratch_ / kStandardError).c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (posix_spawn(&host_, args[0].c_str(), &actions, nullptr, c_list(args).data(),
                  c_list(variables).data()) != 0)
    host_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

PrivateAgent::~PrivateAgent() {
  // kill with -1 would signal every process this one may reach, so a host already reaped or never
  // started must not get there.
  if (host_ > 0) {
    // The agent is the namespace's first process: with it every process
    // inside ends, and the namespaces go with them.
    kill(host_, SIGKILL);
    waitpid(host_, nullptr, 0);
  }
}

std::string PrivateAgent::request(const std::string& json) const {
  if (host_ <= 0)
    return {};
  // unshare moves the host itself into the new mounts but puts just its children in the new PID
  // namespace, so that one is named by pid_for_children; ns/pid would be the outer one.
  const std::string proc = "/proc/" + std::to_string(host_) + "/ns/";
  return program_output(kNsenter,
                        {"--mount=" + proc + "mnt", "--pid=" + proc + "pid_for_children", "--",
                         (install_ / "tarnwick-app").string(), kAgentSocket, json + "\n"});
}

PrivateAgent::Start PrivateAgent::wait_until_serving(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended_) {
    if (!request(R"({"cmd":"members"})").empty())
      return Start::kServing;
    int status = 0;
    // waitpid gives 0 while the host runs. If the spawn failed, `status` stays 0, which counts
    // below as an ordinary exit and so as kFailed.
    if (host_ <= 0 || waitpid(host_, &status, WNOHANG) == host_) {
      ended_ = status;
      host_ = -1;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      return Start::kFailed;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // A later call skips the loop and gives the same answer. The exit code must match the constant
  // in private_host/main.cc.
  return WIFEXITED(*ended_) && WEXITSTATUS(*ended_) == kCannotRun ? Start::kRefused
                                                                  : Start::kFailed;
}

bool PrivateAgent::stop(std::chrono::milliseconds limit) {
  if (host_ <= 0)
    return false;
  // The agent is the private host's only child.
  const std::string children = tarnwick_platform::testing_support::file_text(
      "/proc/" + std::to_string(host_) + "/task/" + std::to_string(host_) + "/children");
  // atoi gives 0 for an empty list, and kill with 0 would signal this process's own group, hence
  // the check for a positive id.
  const pid_t agent = static_cast<pid_t>(std::atoi(children.c_str()));
  if (agent <= 0 || kill(agent, SIGTERM) != 0)
    return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // Waits for the host, since the agent is not a child of this process. On a timeout `host_` stays
  // set, so the destructor can still kill it.
  while (waitpid(host_, &status, WNOHANG) != host_) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ended_ = status;
  host_ = -1;
  return true;
}

std::string PrivateAgent::log() const {
  std::string text;
  if (host_ > 0) {
    text = tarnwick_platform::testing_support::file_text(
        seen_from_outside("/var/lib/tarnwick/logs/agent.log"));
  }
  return text + tarnwick_platform::testing_support::file_text(scratch_ / kStandardError);
}

pid_t PrivateAgent::run_as_user(uid_t uid, const std::string& program,
                                const std::vector<std::string>& args) const {
  if (host_ <= 0)
    return -1;
  const std::string proc = "/proc/" + std::to_string(host_) + "/ns/";
  // The group id is the same number as the user id. After `--`, arguments that start with a dash
  // reach `program`, not nsenter.
  std::vector<std::string> command = {kNsenter,
                                      "--mount=" + proc + "mnt",
                                      "--pid=" + proc + "pid_for_children",
                                      "--setuid=" + std::to_string(uid),
                                      "--setgid=" + std::to_string(uid),
                                      "--",
                                      program};
  command.insert(command.end(), args.begin(), args.end());
  pid_t pid = -1;
  if (posix_spawn(&pid, kNsenter, nullptr, nullptr, c_list(command).data(), environ) != 0)
    return -1;
  // The caller must wait for this process; the destructor does not.
  return pid;
}

fs::path PrivateAgent::seen_from_outside(const fs::path& path) const {
  // Joining with an absolute path would discard the left side, so the leading slash goes: with
  // host 42, /var/lib/tarnwick becomes /proc/42/root/var/lib/tarnwick. The host must be running.
  return fs::path("/proc/" + std::to_string(host_) + "/root") / path.relative_path();
}

std::string all_day_profile(int free_days) {
  // Minute 1439 is 23 * 60 + 59, the last of the day.
  return R"({"cmd":"create_profile","label":"Desk PC","config":{"schedule":{"wake":{"minutes":0},)"
         R"("bedtime":{"minutes":1439}},"permits_per_day":3,"permit_minutes":5,)"
         R"("permit_cooldown_minutes":60,"emergency_minutes":15,"emergency_penalty":1,)"
         R"("habit_penalty":true,"goals":[],"free_days":)" +
         std::to_string(free_days) + R"(,"essential_apps":[],"focus_apps":[],"web_allowlist":[]}})";
}

std::string join_request(const std::string& offer, const std::string& label) {
  // dump escapes line feeds in both texts and adds none, so the request stays one line.
  return nlohmann::json{{"cmd", "pairing_join"}, {"qr", offer}, {"label", label}}.dump();
}

std::string text_value(const std::string& reply) {
  // With exceptions off, bad JSON, an empty reply included, gives a discarded value that is not an
  // object.
  const nlohmann::json parsed = nlohmann::json::parse(reply, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("value") || !parsed["value"].is_string())
    return {};
  return parsed["value"].get<std::string>();
}

std::string program_output(const std::string& program, const std::vector<std::string>& args) {
  auto result = tarnwick_platform::run_program(program, args);
  if (!result || !result->succeeded())
    return {};
  std::string out = std::move(result->out);
  if (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

}  // namespace tarnwick_agent::testing_support
