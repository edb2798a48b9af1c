#pragma once

// A program that a test runs beside itself (a DNS server, say) for as long
// as the object lives: started without a shell, stopped with SIGTERM and
// reaped when the object goes.

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarnwick_platform::testing_support {

class ChildProcess {
 public:
  // `program` by absolute path; `args` are argv[1..].
  ChildProcess(const std::string& program, std::vector<std::string> args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace tarnwick_platform::testing_support
