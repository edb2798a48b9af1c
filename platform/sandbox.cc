#include "platform/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/system_error.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace tarnwick_platform {
namespace {

using Clock = std::chrono::steady_clock;

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The host's top-level system folders: on a merged-/usr system they are
// symbolic links into /usr, which the sandbox reproduces.
void add_system_folders(std::vector<std::string>& args) {
  args.insert(args.end(), {"--ro-bind", "/usr", "/usr"});
  for (const char* name : {"/bin", "/sbin", "/lib", "/lib32", "/lib64"}) {
    char target[4096];
    ssize_t size = ::readlink(name, target, sizeof(target) - 1);
    if (size > 0) {
      args.insert(args.end(),
                  {"--symlink", std::string(target, static_cast<std::size_t>(size)), name});
    } else if (exists(name)) {
      args.insert(args.end(), {"--ro-bind", name, name});
    }
  }
  // The dynamic loader's cache, and nothing else of /etc.
  args.insert(args.end(), {"--ro-bind-try", "/etc/ld.so.cache", "/etc/ld.so.cache"});
}

int milliseconds_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads up to and including the first line feed, until the output closes,
// the cap, a read error or the deadline.
std::string read_first_line(int fd, Clock::time_point deadline) {
  std::string line;
  char buffer[8192];
  while (line.size() < kMaxSandboxLineBytes) {
    pollfd ready{fd, POLLIN, 0};
    int polled = ::poll(&ready, 1, milliseconds_left(deadline));
    if (polled < 0 && errno == EINTR) {
      continue;
    }
    if (polled <= 0) {
      break;
    }
    ssize_t got = ::read(fd, buffer, std::min(sizeof(buffer), kMaxSandboxLineBytes - line.size()));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    auto size = static_cast<std::size_t>(got);
    if (const void* newline = std::memchr(buffer, '\n', size)) {
      line.append(buffer, static_cast<const char*>(newline) - buffer + 1);
      break;
    }
    line.append(buffer, size);
  }
  return line;
}

// Waits for the process to end until the deadline, kills it past the
// deadline, reaps it and gives its exit code (none after a signal).
std::optional<int> wait_or_kill(SandboxedProcess& process, Clock::time_point deadline) {
  for (;;) {
    pollfd ready{process.pidfd(), POLLIN, 0};
    int polled = ::poll(&ready, 1, milliseconds_left(deadline));
    if (polled < 0 && errno == EINTR) {
      continue;
    }
    if (polled <= 0) {
      process.kill();
    }
    break;
  }
  const int status = process.reap();
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  return std::nullopt;
}

// Why `program` cannot be started, or none: checked on the host before the
// sandbox starts, since bubblewrap would only print its failure where the
// program's own line is expected.
std::optional<std::string> not_startable(const std::string& program) {
  struct stat info {};
  if (::stat(program.c_str(), &info) != 0) {
    return "cannot start " + program + ": " + system_error_text(errno);
  }
  if (!S_ISREG(info.st_mode)) {
    return "cannot start " + program + ": not a regular file";
  }
  if (::access(program.c_str(), X_OK) != 0) {
    return "cannot start " + program + ": " + system_error_text(errno);
  }
  return std::nullopt;
}

// bubblewrap's own failures (a namespace it may not make, a program it cannot
// execute) end it with exit code 1 and a message of its own as the first line.
std::optional<std::string> sandbox_failure(const SandboxOutput& output) {
  constexpr std::string_view kPrefix = "bwrap: ";
  if (output.exit_code != 1 || !output.line.starts_with(kPrefix)) {
    return std::nullopt;
  }
  std::string message = output.line.substr(kPrefix.size());
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  return "the sandbox failed: " + message;
}

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

tl::expected<pid_t, std::string> spawn(const std::vector<std::string>& command, int output) {
  SpawnActions spawn_actions;
  posix_spawn_file_actions_t* actions = &spawn_actions.actions;
  if (posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_adddup2(actions, output, 1) != 0 ||
      posix_spawn_file_actions_adddup2(actions, output, 2) != 0) {
    return tl::unexpected(std::string("cannot prepare the sandbox's standard streams"));
  }
  std::vector<char*> argv;
  for (const std::string& arg : command) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  // A process group of its own, which every process of the sandbox stays in
  // (bubblewrap starts no session), so that one signal ends them all.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  int error = ::posix_spawn(&pid, argv[0], actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    return tl::unexpected("cannot start " + command[0] + ": " + system_error_text(error));
  }
  return pid;
}

}  // namespace

SandboxedProcess::~SandboxedProcess() {
  ::close(pidfd_);
}

// bubblewrap's --die-with-parent ends the sandbox with bubblewrap only once
// its child has asked for it, early in its start: a kill before then would
// leave the sandboxed program running, holding the camera and the output.
void SandboxedProcess::kill() const {
  std::lock_guard lock(mutex_);
  if (!reaped_) {
    ::kill(-pid_, SIGKILL);
  }
}

int SandboxedProcess::reap() {
  std::lock_guard lock(mutex_);
  // Nothing of the sandbox outlives bubblewrap.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status;
}

std::vector<std::string> sandbox_command(const SandboxSpec& spec) {
  std::vector<std::string> args = {spec.bwrap, "--unshare-all", "--die-with-parent"};
  add_system_folders(args);
  args.insert(args.end(), {"--proc", "/proc", "--dev", "/dev"});
  for (const std::string& device : spec.devices) {
    if (exists(device)) {
      args.insert(args.end(), {"--dev-bind", device, device, "--remount-ro", device});
    }
  }
  std::vector<std::string> paths = spec.read_only_paths;
  if (!spec.argv.empty()) {
    paths.push_back(spec.argv.front());
  }
  for (const std::string& path : paths) {
    if (exists(path)) {
      args.insert(args.end(), {"--ro-bind", path, path});
    }
  }
  args.push_back("--");
  args.insert(args.end(), spec.argv.begin(), spec.argv.end());
  return args;
}

tl::expected<SandboxOutput, std::string> run_sandboxed_for_line(
    const SandboxSpec& spec, std::chrono::milliseconds limit,
    const std::function<void(std::shared_ptr<SandboxedProcess>)>& on_started) {
  if (spec.argv.empty()) {
    return tl::unexpected(std::string("no program to run"));
  }
  if (auto reason = not_startable(spec.argv.front())) {
    return tl::unexpected(std::move(*reason));
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return tl::unexpected(system_error_text(errno));
  }
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  const auto deadline = Clock::now() + limit;
  auto pid = spawn(sandbox_command(spec), write_end.get());
  // Only the child keeps the write end, so the read ends when its output closes.
  write_end.reset();
  if (!pid) {
    return tl::unexpected(std::move(pid.error()));
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (pidfd < 0) {
    std::string text = "cannot hold the sandbox's process: " + system_error_text(errno);
    // The child is not reaped yet, so its id cannot have been reused.
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    return tl::unexpected(std::move(text));
  }
  auto process = std::make_shared<SandboxedProcess>(*pid, pidfd);
  on_started(process);
  SandboxOutput output;
  output.line = read_first_line(read_end.get(), deadline);
  read_end.reset();
  output.exit_code = wait_or_kill(*process, deadline);
  if (auto failure = sandbox_failure(output)) {
    return tl::unexpected(std::move(*failure));
  }
  return output;
}

}  // namespace tarnwick_platform
