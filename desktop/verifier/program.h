#pragma once

// What the verifier's programs share around run_verifier: the standard
// streams kept free of anything but the one line, and the line written.

#include <string>
#include <vector>

#include "desktop/verifier/outcome.h"

namespace tarnwick_verifier {

// Points standard output and error at /dev/null, so that no library's
// message can take the place of the result line, and gives a private copy of
// the original standard output for that line (or -1).
int keep_output_for_the_line();

// Writes the line on `output` and gives the exit code.
int finish(int output, const Exit& exit);

// The arguments as text, the program's path first.
std::vector<std::string> arguments(int argc, char** argv);

// The folder "models" beside this process's executable.
std::string own_models_folder();

}  // namespace tarnwick_verifier
