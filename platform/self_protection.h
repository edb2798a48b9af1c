#pragma once

// What a program does for itself so that its own user cannot reach into it.

namespace tarnwick_platform {

// Makes this process non-dumpable: from now on a process of the same user
// can no longer attach to it as a debugger or read and write its memory
// (only root can), and it leaves no core dump. Programs it starts are
// dumpable again as usual. False when the system refused.
bool forbid_debugging_by_own_user();

}  // namespace tarnwick_platform
