// The agent's request and reply records as the app reads and writes them on
// the agent's socket: the core's command API records themselves, so the app
// reads exactly what the agent writes (keys by exact name in any order,
// unknown keys skipped, a key given twice refused, integers within their
// widths).
//
// The one record of the app's own is `ResponseKind`: a reply read for its
// tag alone, so that a fault in the text is reported with its position
// before the members are read from the buffered value.

#ifndef TARNWICK_APP_RELAY_RECORDS_H_
#define TARNWICK_APP_RELAY_RECORDS_H_

#include <array>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "core/api/api_records.h"
#include "core/json/json.h"

namespace tarnwick_app {

using tarnwick_core::Request;
using tarnwick_core::Response;

// A reply kind without its members; `kIndex` is its place in `Response`.
template <size_t kIndex>
struct ReplyKind {
  bool operator==(const ReplyKind&) const = default;
};

template <class Indices>
struct ResponseKindOf;
template <size_t... kIndex>
struct ResponseKindOf<std::index_sequence<kIndex...>> {
  std::variant<ReplyKind<kIndex>...> value;
};
using ResponseKind = ResponseKindOf<
    std::make_index_sequence<std::variant_size_v<decltype(Response::value)>>>;

}  // namespace tarnwick_app

namespace tarnwick_core::json {

template <>
struct Describe<::tarnwick_app::ResponseKind> {
  static constexpr std::string_view name = Describe<Response>::name;
  static constexpr std::string_view tag_key = Describe<Response>::tag_key;
};

// Each kind takes the tag of the core's reply in the same place and passes
// its members over.
template <size_t kIndex>
struct Describe<::tarnwick_app::ReplyKind<kIndex>> {
  using Reply = std::variant_alternative_t<kIndex, decltype(Response::value)>;
  static constexpr std::string_view name = Describe<Reply>::name;
  static constexpr std::string_view tag = Describe<Reply>::tag;
  static constexpr auto fields = std::tuple{};
};

}  // namespace tarnwick_core::json

#endif  // TARNWICK_APP_RELAY_RECORDS_H_
