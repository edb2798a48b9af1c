// Feeds arbitrary bytes to the DNS message reader, to the screening and
// policy step of a received query and to the inspection of an upstream
// answer, and checks what they promise: what reads writes back to the same
// message, a capped answer keeps its length and holds no TTL over 60, and a
// rewritten reply answers the client's own question.
//
// Layout of an input: one byte of options, two bytes giving the query's
// length, the query, then the answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "netfilter/answers.h"
#include "netfilter/dns_message.h"

namespace {

using namespace tarnwick_netfilter;

void check_round_trip(ByteView bytes) {
  auto message = read_message(bytes);
  if (!message)
    return;
  for (const auto* section : {&message->answers, &message->authority, &message->additional}) {
    for (const auto& record : *section) {
      if (record.ttl_offset + 4 > bytes.size())
        std::abort();
    }
  }
  auto written = write_message(*message);
  if (!written)
    return;
  auto again = read_message(*written);
  if (!again || !(*again == *message))
    std::abort();
}

// Decides by the option bits, so every action is reached.
class BytePolicy : public QueryPolicy {
 public:
  explicit BytePolicy(std::uint8_t options) : options_(options) {}
  QueryDecision decide(const QueryQuestion& question) override {
    if (question.name.empty() || question.name.back() != '.')
      std::abort();
    switch (options_ >> 1 & 7) {
      case 0:
        return QueryDecision::forward();
      case 1:
        return QueryDecision::nxdomain();
      case 2:
        return QueryDecision::empty_answer();
      case 3:
        return QueryDecision::safe_search("restrict.video.example");
      case 4:
        return QueryDecision::safe_search(question.name);
      default:
        return QueryDecision::drop();
    }
  }

 private:
  std::uint8_t options_;
};

void check_inspection(ByteView query, ByteView answer, bool rewritten) {
  auto reply = dns_answer_inspect(query, answer, rewritten);
  if (!reply)
    return;
  if (!rewritten) {
    // An answer that does not read, or whose capped copy would not, becomes
    // SERVFAIL; any other keeps its size, with every time to live capped.
    if (auto asked = read_message(query)) {
      auto servfail = write_message(dns_empty_response(*asked, kRcodeServFail));
      if (servfail && *servfail == *reply)
        return;
    }
    auto got = read_message(*reply);
    if (!got || !read_message(answer) || reply->size() != answer.size())
      std::abort();
    for (const auto* section : {&got->answers, &got->authority, &got->additional}) {
      for (const auto& record : *section) {
        if (record.ttl > kTtlCap)
          std::abort();
      }
    }
    return;
  }
  auto asked = read_message(query);
  auto got = read_message(*reply);
  if (!asked || !got || got->questions != asked->questions || got->opt)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_round_trip({data, size});
  if (size < 3)
    return 0;
  std::uint8_t options = data[0];
  std::size_t query_length = std::min<std::size_t>((data[1] << 8) | data[2], size - 3);
  ByteView query(data + 3, query_length);
  ByteView answer(data + 3 + query_length, size - 3 - query_length);
  check_round_trip(query);

  BytePolicy policy(options);
  auto verdict = dns_verdict(query, policy);
  if (verdict.kind == DnsVerdict::Kind::kAnswer && !screen_query(query))
    std::abort();
  check_inspection(query, answer, options & 1);
  if (verdict.kind == DnsVerdict::Kind::kForward)
    check_inspection(query, answer, verdict.rewritten);
  return 0;
}
