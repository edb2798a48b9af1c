/*
 * Runs a test's body in a forked child with new namespaces and brings its text back over a pipe.
 * The parent reads until the pipe ends and then waits for the child, whose exit status decides
 * what the text means: with 77 it is the reason the run was not made, with 0 it is the report.
 * overlay_folder is a separate helper for a body that has its own mounts.
 */
#include "platform/tests/namespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/spawn.h"

namespace tarnwick_platform::testing_support {

namespace {

constexpr int kCannotRun = 77;
constexpr std::string_view kSkip = "skip: ";

void write_text(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0 && errno != EINTR) {
      return;
    }
    done += n > 0 ? static_cast<size_t>(n) : 0;
  }
}

[[noreturn]] void child(int fd, int flags, const std::function<std::string()>& body) {
  if (unshare(flags) != 0) {
    write_text(fd, std::string("cannot make namespaces: ") + strerror(errno));
    _exit(kCannotRun);
  }
  if ((flags & CLONE_NEWNS) != 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
    write_text(fd, std::string("cannot make the mounts private: ") + strerror(errno));
    _exit(kCannotRun);
  }
  if ((flags & CLONE_NEWNET) != 0) {
    auto up = run_program("/usr/sbin/ip", {"link", "set", "lo", "up"});
    if (!up || !up->succeeded()) {
      write_text(fd, "cannot bring the namespace's loopback up");
      _exit(kCannotRun);
    }
  }
  std::string report = body();
  write_text(fd, report);
  // _exit leaves out the exit handlers and the output buffers copied by fork, which would
  // otherwise print the parent's pending text a second time.
  _exit(report.starts_with(kSkip) ? kCannotRun : 0);
}

}  // namespace

NamespaceRun run_in_namespaces(int flags, const std::function<std::string()>& body) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return {false, "no pipe"};
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    child(fds[1], flags, body);
  }
  // read gives 0 only once no write end is open, so the parent's own must go before the loop.
  // After a failed fork this ends the loop at once.
  close(fds[1]);
  std::string report;
  char buffer[4096];
  ssize_t n = 0;
  // Read before waitpid: a report larger than the pipe holds would block the child in write while
  // the parent waited for its end.
  while ((n = read(fds[0], buffer, sizeof buffer)) != 0) {
    if (n > 0) {
      report.append(buffer, static_cast<size_t>(n));
    } else if (errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    return {false, "cannot start the child"};
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotRun) {
    return {false, report};
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {true, report + "\n(the child ended abnormally)"};
  }
  return {true, report};
}

std::string overlay_folder(const std::filesystem::path& folder,
                           const std::filesystem::path& scratch) {
  if (mount("tarnwick-test", scratch.c_str(), "tmpfs", 0, "mode=0700") != 0) {
    return std::string("cannot mount a memory file system: ") + strerror(errno);
  }
  std::filesystem::path upper = scratch / "upper";
  // An overlay needs its upper and work folders on one file system, so both are made in the new
  // tmpfs.
  std::filesystem::path work = scratch / "work";
  std::error_code error;
  std::filesystem::create_directory(upper, error);
  std::filesystem::create_directory(work, error);
  std::string options =
      "lowerdir=" + folder.string() + ",upperdir=" + upper.string() + ",workdir=" + work.string();
  if (mount("tarnwick-test", folder.c_str(), "overlay", 0, options.c_str()) != 0) {
    return std::string("cannot lay an overlay over ") + folder.string() + ": " + strerror(errno);
  }
  return {};
}

}  // namespace tarnwick_platform::testing_support
