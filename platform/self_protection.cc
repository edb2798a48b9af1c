/*
 * Clears the process's dumpable flag through prctl and reports whether that worked.
 */
#include "platform/self_protection.h"

#include <sys/prctl.h>

namespace tarnwick_platform {

bool forbid_debugging_by_own_user() {
  return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

}  // namespace tarnwick_platform
