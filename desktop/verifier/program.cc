/*
 * Keeps a private way out for the verifier's one result line, writes it, and supplies the
 * arguments and the models path. The descriptor from keep_output_for_the_line goes to finish,
 * which closes it; with -1 finish writes nothing.
 */
#include "desktop/verifier/program.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "desktop/verifier/models.h"

namespace tarnwick_verifier {

int keep_output_for_the_line() {
  // Numbers from 3 up keep the copy clear of the standard streams, two of which are replaced
  // below.
  int output = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  return output;
}

int finish(int output, const Exit& exit) {
  std::size_t written = 0;
  while (output >= 0 && written < exit.line.size()) {
    ssize_t got = ::write(output, exit.line.data() + written, exit.line.size() - written);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    // A short write leaves the rest of the line for the next pass.
    written += static_cast<std::size_t>(got);
  }
  if (output >= 0) {
    ::close(output);
  }
  return exit.code;
}

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::string own_models_folder() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : models_folder_beside(self).string();
}

}  // namespace tarnwick_verifier
