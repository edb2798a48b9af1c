/*
 * Starts loginctl detached and discards whether that start succeeded.
 */
#include "platform/session_lock.h"

#include "platform/spawn.h"

namespace tarnwick_platform {

void lock_session() {
  (void)spawn_detached("/usr/bin/loginctl", {"lock-session"});
}

}  // namespace tarnwick_platform
