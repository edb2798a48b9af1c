// A module that tests name to the app: as soon as a process loads it, its
// constructor appends the program that process runs to a file beside the
// library, named as the library with ".ran" appended, whether or not the
// process then keeps it loaded.

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

__attribute__((constructor)) void leave_a_mark() {
  Dl_info self{};
  char program[PATH_MAX] = {};
  if (dladdr(reinterpret_cast<void*>(&leave_a_mark), &self) != 0 && self.dli_fname != nullptr &&
      readlink("/proc/self/exe", program, sizeof program - 1) > 0) {
    std::ofstream(std::string(self.dli_fname) + ".ran", std::ios::app) << program << "\n";
  }
}

}  // namespace
