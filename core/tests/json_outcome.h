// Helpers that turn a reading into one comparable text, so that tests can
// list texts and their expected outcomes side by side.
#pragma once

#include <string>
#include <string_view>

#include "core/json/json.h"

namespace tarnwick_core {

template <class T>
std::string written(const T& value) {
  std::string out;
  json::write(out, value);
  return out;
}

// "ok " and the value written again, or the reader's error in its text form.
template <class T>
std::string outcome_of(const json::Result<T>& result) {
  return result ? "ok " + written(*result) : result.error().text();
}

// Reading `text` straight from text.
template <class T>
std::string text_outcome(std::string_view text) {
  return outcome_of(json::read_text<T>(text));
}

// Reading `text` as a buffered value first.
template <class T>
std::string value_outcome(std::string_view text) {
  auto value = json::parse(text);
  if (!value)
    return "parse: " + value.error().text();
  return outcome_of(json::from_value<T>(*value));
}

struct OutcomeCase {
  std::string text;
  std::string expected;
};

}  // namespace tarnwick_core
