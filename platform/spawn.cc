/*
 * Starts programs with posix_spawn, either collecting their output or letting them run on their
 * own. run_program connects three channels, moves data in exchange until both outputs close, then
 * reaps the child. spawn_detached uses /dev/null for the streams and leaves reaping to a thread.
 * Both record their settings in a SpawnSetup before calling start, which applies them.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/system_error.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace tarnwick_platform {
namespace {

// posix_spawn's attributes and file actions, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }

  // The agent blocks signals it waits for on a thread of its own; a child
  // must not inherit that mask nor any handler.
  void reset_signals(short extra_flags) {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    // The two signal sets take effect only through their flags. This call replaces earlier flags,
    // so additional ones have to come in as extra_flags.
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags);
  }
  // dup2 leaves the target without close-on-exec, so the stream survives the exec while the
  // original descriptor closes.
  void dup_to(int fd, int target) { posix_spawn_file_actions_adddup2(&actions_, fd, target); }
  void open_null(int target, int flags) {
    posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0);
  }

  tl::expected<pid_t, std::string> start(const std::string& program,
                                         const std::vector<std::string>& args) {
    if (program.empty() || program.front() != '/') {
      return tl::make_unexpected("not an absolute program path: " + program);
    }
    // Borrows the strings of program and args, which outlive the call. Two slots are added for the
    // program's name and the closing null: three arguments need five.
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Returns the error number itself and does not report through errno.
    int err = posix_spawn(&pid, program.c_str(), &actions_, &attr_, argv.data(), environ);
    if (err != 0) {
      return tl::make_unexpected("cannot start " + program + ": " + system_error_text(err));
    }
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

struct Channel {
  UniqueFd parent;
  UniqueFd child;
};

tl::expected<Channel, std::string> make_pipe() {
  int fds[2];
  // Close-on-exec keeps the ends out of children started meanwhile by other threads; a stray write
  // end there would delay the end of output.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return tl::make_unexpected("pipe: " + system_error_text(errno));
  }
  return Channel{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Standard input is a socket so that writing to a child that stopped reading
// fails with EPIPE (MSG_NOSIGNAL) instead of raising SIGPIPE in the agent.
tl::expected<Channel, std::string> make_input_socket() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return tl::make_unexpected("socketpair: " + system_error_text(errno));
  }
  // Makes the pair one-way like a pipe: the parent just writes, the child just reads.
  shutdown(fds[0], SHUT_RD);
  shutdown(fds[1], SHUT_WR);
  return Channel{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Appends what is readable on `fd` to `sink`; closes `fd` at its end.
void drain_once(UniqueFd& fd, std::string& sink) {
  char buffer[8192];
  ssize_t n = read(fd.get(), buffer, sizeof buffer);
  if (n > 0) {
    // Zero is the end of the stream. EINTR and EAGAIN leave it open for the next poll; other
    // errors close it, so that exchange can finish.
    sink.append(buffer, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    fd.reset();
  }
}

// Writes the next piece of `input` to `fd`; closes `fd` when all is written
// or the child no longer reads.
void feed_once(UniqueFd& fd, std::string_view& input) {
  // Must not block: if the child is itself stuck writing output, both sides would wait for each
  // other. When 4 of 10 bytes are taken, 6 remain for the next round.
  ssize_t n = send(fd.get(), input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) {
    input.remove_prefix(static_cast<size_t>(n));
  } else if (errno != EINTR && errno != EAGAIN) {
    input = {};
  }
  if (input.empty()) {
    fd.reset();
  }
}

// Moves data until the child has closed both of its output streams.
void exchange(UniqueFd& in, UniqueFd& out, UniqueFd& err, std::string_view input,
              ProgramResult& result) {
  // Closing at once lets the child see the end of its input.
  if (input.empty()) {
    in.reset();
  }
  // Unsent input does not keep the loop going, but a descendant holding an output stream open
  // does.
  while (out.valid() || err.valid()) {
    // poll ignores negative descriptors and reports no events for them, so closed channels need no
    // special case.
    pollfd fds[3] = {{in.get(), POLLOUT, 0}, {out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    // Tests for more than POLLOUT, because hang-ups and errors must reach the handler too;
    // otherwise poll would keep returning at once.
    if (fds[0].revents != 0) {
      feed_once(in, input);
    }
    if (fds[1].revents != 0) {
      drain_once(out, result.out);
    }
    if (fds[2].revents != 0) {
      drain_once(err, result.err);
    }
  }
}

}  // namespace

tl::expected<ProgramResult, std::string> run_program(const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     std::string_view input) {
  auto in = make_input_socket();
  auto out = make_pipe();
  auto err = make_pipe();
  if (!in || !out || !err) {
    return tl::make_unexpected(!in ? in.error() : !out ? out.error() : err.error());
  }
  SpawnSetup setup;
  setup.reset_signals(0);
  setup.dup_to(in->child.get(), STDIN_FILENO);
  setup.dup_to(out->child.get(), STDOUT_FILENO);
  setup.dup_to(err->child.get(), STDERR_FILENO);
  auto pid = setup.start(program, args);
  if (!pid) {
    return tl::make_unexpected(pid.error());
  }
  // While this process held a write end, the reads would never see the end of output and exchange
  // would not return.
  in->child.reset();
  out->child.reset();
  err->child.reset();

  ProgramResult result;
  exchange(in->parent, out->parent, err->parent, input, result);
  // Waits after the output was drained; the other way round, a child blocked on a full pipe would
  // never exit.
  int status = wait_for(*pid);
  if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  } else {
    result.exit_code = WEXITSTATUS(status);
  }
  return result;
}

tl::expected<void, std::string> spawn_detached(const std::string& program,
                                               const std::vector<std::string>& args) {
  SpawnSetup setup;
  // Its own session separates the child from this process's terminal and process group.
  setup.reset_signals(POSIX_SPAWN_SETSID);
  setup.open_null(STDIN_FILENO, O_RDONLY);
  setup.open_null(STDOUT_FILENO, O_WRONLY);
  setup.open_null(STDERR_FILENO, O_WRONLY);
  auto pid = setup.start(program, args);
  if (!pid) {
    return tl::make_unexpected(pid.error());
  }
  // Reaps the child when it ends, so that it does not stay a zombie, without holding up the
  // caller.
  std::thread([child = *pid] { wait_for(child); }).detach();
  return {};
}

}  // namespace tarnwick_platform
