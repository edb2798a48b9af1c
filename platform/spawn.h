#pragma once

// Runs external programs without a shell. The program is named by an absolute
// path and receives its arguments as a vector, so no argument can change what
// runs. Every descriptor of this process is expected to be close-on-exec; the
// child gets only its three standard streams, the default signal dispositions
// and an empty signal mask.

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace tarnwick_platform {

// How a finished program ended and what it printed.
struct ProgramResult {
  int exit_code = 0;    // the exit status when the program exited normally
  int term_signal = 0;  // the signal that ended it, or 0 when it exited
  std::string out;
  std::string err;

  bool succeeded() const { return term_signal == 0 && exit_code == 0; }
};

// Runs `program` (an absolute path) with `args` (argv[1..]), feeds it `input`
// on its standard input, reads its standard output and error concurrently
// until both close, and waits for it to end. Fails only when the program
// cannot be started; a program that fails is a result with its exit status.
// Blocks the calling thread; safe to call from several threads at once.
tl::expected<ProgramResult, std::string> run_program(const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     std::string_view input = {});

// Starts `program` with `args` in a session of its own, with its standard
// streams on /dev/null, and returns without waiting; the child is reaped in
// the background. Fails only when the program cannot be started.
tl::expected<void, std::string> spawn_detached(const std::string& program,
                                               const std::vector<std::string>& args);

}  // namespace tarnwick_platform
