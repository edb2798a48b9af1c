/*
 * Moves one request at a time between the page and the agent, turning text into records and back
 * at each crossing. relay_to_agent reads the page's text, asks page_may_send, then has call_agent
 * write the record as a line, exchange it and read the reply, which is written out again for the
 * page. report_completion enters at call_agent with a request it builds itself, so the page's
 * check does not apply to it. Nothing is kept between calls, and the first failure ends the chain
 * as an error text.
 */
#include "desktop/app/relay.h"

#include <utility>

namespace tarnwick_app {

namespace json = tarnwick_core::json;

tl::expected<Request, std::string> read_request_value(std::string_view request_json) {
  auto request = json::read_text<Request>(request_json);
  if (!request) {
    // The page's value was parsed already: its position means nothing to it.
    return tl::unexpected(std::move(request.error().message));
  }
  return std::move(*request);
}

std::string write_request_json(const Request& request) {
  std::string out;
  out.reserve(128);
  json::write(out, request);
  return out;
}

// In two stages: the text and its tag first, with the position of a fault;
// then the kind's members from the buffered value, without one.
tl::expected<Response, std::string> read_response_json(std::string_view line) {
  if (auto kind = json::read_text<ResponseKind>(line); !kind) {
    return tl::unexpected(kind.error().text());
  }
  auto response = json::parse(line).and_then(
      [](const json::Value& value) { return json::from_value<Response>(value); });
  if (!response) {
    return tl::unexpected(response.error().text());
  }
  return std::move(*response);
}

std::string write_response(const Response& response) {
  std::string out;
  json::write(out, response);
  return out;
}

tl::expected<Response, std::string> call_agent(const tarnwick_platform::AgentSocket& socket,
                                               const Request& request) {
  // write_request_json adds no line feed, so the one that ends the request line is added here.
  auto line = tarnwick_platform::exchange_agent_line(socket, write_request_json(request) + "\n");
  if (!line) {
    return tl::unexpected(std::move(line.error()));
  }
  return read_response_json(*line);
}

tl::expected<void, std::string> page_may_send(const Request& request) {
  // get_if gives null for any other kind of request, so those pass.
  const auto* completion = std::get_if<Request::CompleteGoal>(&request.value);
  if (completion && completion->method != tarnwick_core::GoalMethod::kHonorDeclaration) {
    return tl::unexpected(std::string(kPageCompletionRefused));
  }
  return {};
}

tl::expected<std::string, std::string> relay_to_agent(const tarnwick_platform::AgentSocket& socket,
                                                      std::string_view request_json) {
  auto request = read_request_value(request_json);
  if (!request) {
    return tl::unexpected("invalid args `request` for command `agent`: " + request.error());
  }
  // A refusal skips both later steps, so the socket is not touched. An Error reply goes through
  // map like any other reply and comes out as a success.
  return page_may_send(*request)
      .and_then([&] { return call_agent(socket, *request); })
      .map(write_response);
}

tl::expected<void, std::string> report_completion(const tarnwick_platform::AgentSocket& socket,
                                                  const Completion& completion) {
  auto method = tarnwick_core::goal_method_from_str(completion.method);
  if (!method) {
    return tl::unexpected(method.error().message);
  }
  Request request{
      Request::CompleteGoal{completion.goal_id, *method, completion.score, completion.minutes}};
  auto reply = call_agent(socket, request);
  if (!reply) {
    return tl::unexpected(std::move(reply.error()));
  }
  // The exchange itself succeeded here, so a refusal has to be looked for in the reply; any other
  // kind of reply counts as accepted.
  if (const auto* refusal = std::get_if<Response::Error>(&reply->value)) {
    return tl::unexpected(refusal->code);
  }
  return {};
}

}  // namespace tarnwick_app
