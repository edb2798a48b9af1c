// Locking the user's session, and the detached start of a helper program that
// it uses.

#ifndef TARNWICK_PLATFORM_SESSION_LOCK_H_
#define TARNWICK_PLATFORM_SESSION_LOCK_H_

#include <string>
#include <vector>

namespace tarnwick_platform {

// Starts `argv[0]` (an absolute path; no shell, no search of PATH) with the
// given arguments and returns at once; a background thread reaps the child.
// Returns false when the program could not be started.
bool spawn_detached(const std::vector<std::string>& argv);

// Asks logind to lock the current session ("loginctl lock-session") without
// waiting for it. Failures are ignored: the lock only happens where a screen
// locker listens.
void lock_session();

}  // namespace tarnwick_platform

#endif  // TARNWICK_PLATFORM_SESSION_LOCK_H_
