// The app's side of the agent's socket: the page's requests read into typed
// records and written anew for the agent, the agent's replies read and
// written anew for the page, and the call that carries one request.
//
// Nothing of the page's text reaches the agent and nothing of the agent's
// text reaches the page unread: each crosses as a record, in one canonical
// form.

#ifndef TARNWICK_APP_RELAY_H_
#define TARNWICK_APP_RELAY_H_

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "desktop/app/relay_records.h"
#include "desktop/app/verify.h"
#include "platform/agent_client.h"

namespace tarnwick_app {

// Reads the page's request object, given as JSON text. Fails with the
// reader's message, without a position.
tl::expected<Request, std::string> read_request_value(std::string_view request_json);

// The request as compact JSON, command first, fields in their order.
std::string write_request_json(const Request& request);

// Reads one reply line (its line feed may be included). Fails with the
// reader's message, followed by " at line L column C" for a fault found in
// the text itself.
tl::expected<Response, std::string> read_response_json(std::string_view line);

// The reply as compact JSON, as the page receives it.
std::string write_response(const Response& response);

// Sends one request on its own connection and reads the reply. Blocks its
// thread.
tl::expected<Response, std::string> call_agent(const tarnwick_platform::AgentSocket& socket,
                                               const Request& request);

// What the page's `agent` command refuses to carry: a goal completed by any
// method but the honour declaration. A camera check's completion is the
// verification bridge's to report, once the verifier approved
// (report_completion); from the page it would make the check a button.
inline constexpr std::string_view kPageCompletionRefused =
    "invalid args `request` for command `agent`: the page completes a goal only with "
    "honor_declaration; a camera check reports its own completion";

// Whether the page may send `request`: fails with kPageCompletionRefused.
tl::expected<void, std::string> page_may_send(const Request& request);

// The page's `agent` command: the request object's JSON text in, the reply's
// JSON text for the page out. A request that cannot be read fails with an
// argument error naming `request`, one the page may not send with
// kPageCompletionRefused, and neither reaches the agent; refusals by the
// agent are replies, not failures.
tl::expected<std::string, std::string> relay_to_agent(const tarnwick_platform::AgentSocket& socket,
                                                      std::string_view request_json);

// Reports an approved camera check with complete_goal; a refusal fails with
// its code ("denied.already_completed").
tl::expected<void, std::string> report_completion(const tarnwick_platform::AgentSocket& socket,
                                                  const Completion& completion);

}  // namespace tarnwick_app

#endif  // TARNWICK_APP_RELAY_H_
