// Runs a program as the only inhabitant of a private system, for tests that
// start the real agent: in a network namespace made by `ip netns add`, in
// new PID and mount namespaces, with a memory file system over /run and
// overlays whose changes live in memory over /etc, /var/lib and /opt. What
// the program writes to system folders, the processes it can see or close
// and the sockets it binds all stay inside; the machine's own are never
// touched. The program is pid 1 of its namespace, so when this process
// ends, it and everything it started end too.
//
//   twk_private_host <netns name> <empty scratch folder> [--keep=<folder>]
//                    <program> [args...]
//
// With --keep, the agent's own folders are those of `folder`, bound over
// them: its data folder /var/lib/tarnwick is `folder`/data and its settings
// folder /etc/tarnwick (with the host key that seals its secrets) is
// `folder`/config. So they last from one start to the next, and a test can
// give the agent's data a file system of its own making, a small full one
// for instance.
//
// Exits 77 when the namespaces or mounts cannot be made, else with the
// program's status.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kCannotRun = 77;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "twk_private_host: %s: %s\n", what.c_str(), std::strerror(errno));
  _exit(kCannotRun);
}

void enter_network(const std::string& netns) {
  const std::string path = "/run/netns/" + netns;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
    fail("cannot enter " + path);
  close(fd);
}

// A folder whose changes land in `scratch` (on the memory file system).
void overlay(const std::string& folder, const std::string& scratch) {
  std::string key = folder;
  for (char& c : key)
    if (c == '/')
      c = '_';
  const std::string upper = scratch + "/" + key + "-upper";
  const std::string work = scratch + "/" + key + "-work";
  if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0)
    fail("cannot make the overlay folders of " + folder);
  const std::string options = "lowerdir=" + folder + ",upperdir=" + upper + ",workdir=" + work;
  if (mount("twk-private", folder.c_str(), "overlay", 0, options.c_str()) != 0)
    fail("cannot lay an overlay over " + folder);
}

constexpr std::string_view kKeepOption = "--keep=";

// Makes `folder` of the new mounts the folder `kept`.
void bind(const std::string& kept, const char* folder) {
  if (mkdir(folder, 0700) != 0 && errno != EEXIST)
    fail(std::string("cannot make ") + folder);
  if (mount(kept.c_str(), folder, nullptr, MS_BIND, nullptr) != 0)
    fail("cannot bind " + kept + " over " + folder);
}

// Runs as pid 1 of the new PID namespace, in the new mount namespace.
[[noreturn]] void inhabitant(const std::string& scratch, const std::string& kept, char** program) {
  // The test kills this process's parent to end the whole namespace.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    fail("cannot mount /proc");
  if (mount("twk-private", scratch.c_str(), "tmpfs", 0, "mode=0700") != 0)
    fail("cannot mount the scratch folder");
  for (const char* folder : {"/etc", "/var/lib", "/opt"})
    overlay(folder, scratch);
  if (!kept.empty()) {
    bind(kept + "/data", "/var/lib/tarnwick");
    bind(kept + "/config", "/etc/tarnwick");
  }
  // Empty, not an overlay: the machine's sockets (the system bus, the
  // resolver's) must not be reachable from inside.
  if (mount("twk-private", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    fail("cannot mount /run");
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "NOTIFY_SOCKET=", 14) != 0)
      environment.push_back(*entry);
  }
  environment.push_back(nullptr);
  execve(program[0], program, environment.data());
  fail(std::string("cannot run ") + program[0]);
}

}  // namespace

int main(int argc, char** argv) {
  std::string kept;
  char** program = argv + 3;
  if (argc > 3 && std::string_view(argv[3]).starts_with(kKeepOption)) {
    kept = argv[3] + kKeepOption.size();
    ++program;
  }
  if (program >= argv + argc) {
    std::fprintf(stderr, "usage: %s <netns> <scratch> [--keep=<folder>] <program> [args...]\n",
                 argv[0]);
    return 2;
  }
  enter_network(argv[1]);
  if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0)
    fail("cannot make the namespaces");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    fail("cannot make the mounts private");
  const pid_t child = fork();
  if (child < 0)
    fail("cannot start the program");
  if (child == 0)
    inhabitant(argv[2], kept, program);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Without the exit handlers: this process's /proc is now the new PID
  // namespace's, where a sanitizer's leak check cannot find it.
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}
