// The services behind the page's commands in the running app: the agent at
// its socket, the verifier beside the app's executable, logind's lock.

#ifndef TARNWICK_APP_SERVICES_H_
#define TARNWICK_APP_SERVICES_H_

#include "desktop/app/commands.h"
#include "platform/agent_client.h"

namespace tarnwick_app {

// The commands' services, reaching the agent at `socket`.
CommandServices app_services(tarnwick_platform::AgentSocket socket);

}  // namespace tarnwick_app

#endif  // TARNWICK_APP_SERVICES_H_
