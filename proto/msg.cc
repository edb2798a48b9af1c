#include "proto/msg.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

namespace tarnwick_proto {

namespace {

using Error = tl::unexpected<std::string>;

struct Member;

// A parsed JSON value. Objects keep their members in text order, repeated
// keys included, so that the reader can refuse repeated fields.
struct Node {
  enum class Kind { kNull, kBool, kSigned, kUnsigned, kFloat, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t signed_number = 0;
  uint64_t unsigned_number = 0;
  std::string text;
  std::vector<Node> items;
  std::vector<Member> members;
};

struct Member {
  std::string key;
  Node value;
};

// Builds a Node tree from the library's parse events, refusing deep nesting.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  Node root;
  std::string error;

  bool null() { return put(Node{}); }
  bool boolean(bool value) {
    Node node = of(Node::Kind::kBool);
    node.boolean = value;
    return put(std::move(node));
  }
  bool number_integer(json::number_integer_t value) {
    Node node = of(Node::Kind::kSigned);
    node.signed_number = value;
    return put(std::move(node));
  }
  bool number_unsigned(json::number_unsigned_t value) {
    Node node = of(Node::Kind::kUnsigned);
    node.unsigned_number = value;
    return put(std::move(node));
  }
  bool number_float(json::number_float_t, const json::string_t&) {
    return put(of(Node::Kind::kFloat));
  }
  bool string(json::string_t& value) {
    Node node = of(Node::Kind::kString);
    node.text = std::move(value);
    return put(std::move(node));
  }
  bool binary(json::binary_t&) { return put(Node{}); }
  bool start_object(std::size_t) { return open(Node::Kind::kObject); }
  bool key(json::string_t& name) {
    stack_.back()->members.push_back(Member{std::move(name), Node{}});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::kArray); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = ex.what();
    // The library's texts start with "[json.exception.parse_error.101] ".
    if (auto end = error.find("] "); error.starts_with("[json.") && end != std::string::npos)
      error.erase(0, end + 2);
    return false;
  }

 private:
  static Node of(Node::Kind kind) {
    Node node;
    node.kind = kind;
    return node;
  }

  // The slot the next value fills: the root, the last key's value or a new
  // array item.
  Node* slot() {
    if (stack_.empty())
      return &root;
    Node* parent = stack_.back();
    if (parent->kind == Node::Kind::kArray)
      return &parent->items.emplace_back();
    return &parent->members.back().value;
  }
  bool put(Node node) {
    *slot() = std::move(node);
    return true;
  }
  bool open(Node::Kind kind) {
    if (static_cast<int>(stack_.size()) >= kMaxNesting) {
      error = "recursion limit exceeded";
      return false;
    }
    Node* node = slot();
    node->kind = kind;
    stack_.push_back(node);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Node*> stack_;
};

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull:
      return "null";
    case Node::Kind::kBool:
      return std::string("boolean `") + (node.boolean ? "true" : "false") + "`";
    case Node::Kind::kSigned:
      return "integer `" + std::to_string(node.signed_number) + "`";
    case Node::Kind::kUnsigned:
      return "integer `" + std::to_string(node.unsigned_number) + "`";
    case Node::Kind::kFloat:
      return "floating point";
    case Node::Kind::kString:
      return "string \"" + node.text + "\"";
    case Node::Kind::kArray:
      return "sequence";
    case Node::Kind::kObject:
      return "map";
  }
  return "value";
}

Error invalid_type(const Node& node, std::string_view expected) {
  return Error("invalid type: " + describe(node) + ", expected " + std::string(expected));
}

// The one value of `key` in an object: missing and repeated keys are refused.
tl::expected<const Node*, std::string> field(const Node& object, std::string_view key) {
  const Node* found = nullptr;
  for (const Member& member : object.members) {
    if (member.key != key)
      continue;
    if (found)
      return Error("duplicate field `" + std::string(key) + "`");
    found = &member.value;
  }
  if (!found)
    return Error("missing field `" + std::string(key) + "`");
  return found;
}

tl::expected<std::string, std::string> string_field(const Node& object, std::string_view key) {
  auto value = field(object, key);
  if (!value)
    return Error(value.error());
  if ((*value)->kind != Node::Kind::kString)
    return invalid_type(**value, "a string");
  return (*value)->text;
}

tl::expected<uint64_t, std::string> unsigned_value(const Node& node, std::string_view width,
                                                   uint64_t max) {
  if (node.kind == Node::Kind::kSigned)
    return Error("invalid value: integer `" + std::to_string(node.signed_number) + "`, expected " +
                 std::string(width));
  if (node.kind != Node::Kind::kUnsigned)
    return invalid_type(node, width);
  if (node.unsigned_number > max)
    return Error("invalid value: integer `" + std::to_string(node.unsigned_number) +
                 "`, expected " + std::string(width));
  return node.unsigned_number;
}

tl::expected<SignedTime, std::string> read_signed_time(const Node& node) {
  if (node.kind != Node::Kind::kObject)
    return invalid_type(node, "struct SignedTime");
  auto unix_ms = field(node, "unix_ms");
  if (!unix_ms)
    return Error(unix_ms.error());
  SignedTime time;
  const Node& ms = **unix_ms;
  if (ms.kind == Node::Kind::kSigned) {
    time.unix_ms = ms.signed_number;
  } else if (ms.kind == Node::Kind::kUnsigned &&
             ms.unsigned_number <= static_cast<uint64_t>(INT64_MAX)) {
    time.unix_ms = static_cast<int64_t>(ms.unsigned_number);
  } else if (ms.kind == Node::Kind::kUnsigned) {
    return Error("invalid value: integer `" + std::to_string(ms.unsigned_number) +
                 "`, expected i64");
  } else {
    return invalid_type(ms, "i64");
  }
  auto sig = string_field(node, "sig");
  if (!sig)
    return Error(sig.error());
  time.sig = std::move(*sig);
  return time;
}

tl::expected<Msg, std::string> read_hello(const Node& object) {
  Msg::Hello hello;
  auto v = field(object, "v");
  if (!v)
    return Error(v.error());
  auto version = unsigned_value(**v, "u8", 255);
  if (!version)
    return Error(version.error());
  hello.v = static_cast<uint8_t>(*version);
  auto profile = string_field(object, "profile");
  if (!profile)
    return Error(profile.error());
  hello.profile = std::move(*profile);
  auto have = field(object, "have");
  if (!have)
    return Error(have.error());
  if ((*have)->kind != Node::Kind::kObject)
    return invalid_type(**have, "a map");
  for (const Member& entry : (*have)->members) {
    auto number = unsigned_value(entry.value, "u64", UINT64_MAX);
    if (!number)
      return Error(number.error());
    // A repeated author: the later value stands.
    hello.have[entry.key] = *number;
  }
  auto time = field(object, "time");
  if (!time)
    return Error(time.error());
  auto signed_time = read_signed_time(**time);
  if (!signed_time)
    return Error(signed_time.error());
  hello.time = std::move(*signed_time);
  return Msg{std::move(hello)};
}

tl::expected<Msg, std::string> read_events(const Node& object) {
  auto blobs = field(object, "blobs");
  if (!blobs)
    return Error(blobs.error());
  if ((*blobs)->kind != Node::Kind::kArray)
    return invalid_type(**blobs, "a sequence");
  Msg::Events events;
  events.blobs.reserve((*blobs)->items.size());
  for (const Node& blob : (*blobs)->items) {
    if (blob.kind != Node::Kind::kString)
      return invalid_type(blob, "a string");
    events.blobs.push_back(blob.text);
  }
  return Msg{std::move(events)};
}

tl::expected<Msg, std::string> read_join(const Node& object) {
  auto token = string_field(object, "token");
  if (!token)
    return Error(token.error());
  auto blob = string_field(object, "blob");
  if (!blob)
    return Error(blob.error());
  return Msg{Msg::Join{std::move(*token), std::move(*blob)}};
}

}  // namespace

std::vector<std::uint8_t> time_message(int64_t unix_ms) {
  constexpr std::string_view kDomain = "tarnwick/time/v2";
  std::vector<std::uint8_t> message(kDomain.begin(), kDomain.end());
  message.push_back(0);
  const auto bits = static_cast<uint64_t>(unix_ms);
  for (int shift = 56; shift >= 0; shift -= 8)
    message.push_back(static_cast<std::uint8_t>(bits >> shift));
  return message;
}

tl::expected<std::string, std::string> write_msg_json(const Msg& msg) {
  using ordered = nlohmann::ordered_json;
  ordered object;
  std::visit(
      [&object](const auto& variant) {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, Msg::Hello>) {
          object["t"] = "hello";
          object["v"] = variant.v;
          object["profile"] = variant.profile;
          object["have"] = ordered::object();
          for (const auto& [author, seq] : variant.have)
            object["have"][author] = seq;
          object["time"] = ordered{{"unix_ms", variant.time.unix_ms}, {"sig", variant.time.sig}};
        } else if constexpr (std::is_same_v<T, Msg::Events>) {
          object["t"] = "events";
          object["blobs"] = variant.blobs;
        } else if constexpr (std::is_same_v<T, Msg::Done>) {
          object["t"] = "done";
        } else {
          object["t"] = "join";
          object["token"] = variant.token;
          object["blob"] = variant.blob;
        }
      },
      msg.value);
  try {
    return object.dump();
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

tl::expected<Msg, std::string> read_msg(std::span<const std::uint8_t> body) {
  TreeBuilder builder;
  if (!nlohmann::json::sax_parse(body.begin(), body.end(), &builder))
    return Error(builder.error.empty() ? "invalid JSON" : builder.error);
  const Node& root = builder.root;
  if (root.kind != Node::Kind::kObject)
    return invalid_type(root, "internally tagged enum Msg");
  auto tag = field(root, "t");
  if (!tag)
    return Error(tag.error());
  if ((*tag)->kind != Node::Kind::kString)
    return invalid_type(**tag, "variant identifier");
  const std::string& name = (*tag)->text;
  if (name == "hello")
    return read_hello(root);
  if (name == "events")
    return read_events(root);
  if (name == "done")
    return Msg{Msg::Done{}};
  if (name == "join")
    return read_join(root);
  return Error("unknown variant `" + name + "`, expected one of `hello`, `events`, `done`, `join`");
}

}  // namespace tarnwick_proto
