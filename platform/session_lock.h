// Locking the user's session.

#ifndef TARNWICK_PLATFORM_SESSION_LOCK_H_
#define TARNWICK_PLATFORM_SESSION_LOCK_H_

namespace tarnwick_platform {

// Asks logind to lock the current session ("loginctl lock-session") without
// waiting for it. Failures are ignored: the lock only happens where a screen
// locker listens.
void lock_session();

}  // namespace tarnwick_platform

#endif  // TARNWICK_PLATFORM_SESSION_LOCK_H_
