/*
 * Starts a helper program for a test and ends it with the object.
 */
#include "platform/tests/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

namespace tarnwick_platform::testing_support {

ChildProcess::ChildProcess(const std::string& program, std::vector<std::string> args) {
  // Goes in before the pointers are collected, since inserting moves the strings they point into.
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    // Keeps the destructor from signalling a process that was never started.
    pid_ = -1;
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace tarnwick_platform::testing_support
