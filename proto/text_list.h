// A list of texts kept in one buffer.
//
// An `events` message may carry hundreds of thousands of short texts in one
// frame; one string object each would cost several times the frame. Here a
// text costs its bytes and one offset, and the list can be sized from the
// frame before it is filled, so reading a message stays near the frame's
// size whatever its shape.
#ifndef TARNWICK_PROTO_TEXT_LIST_H_
#define TARNWICK_PROTO_TEXT_LIST_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick_proto {

class TextList {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    Iterator() = default;
    std::string_view operator*() const { return (*list_)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    friend class TextList;
    Iterator(const TextList* list, std::size_t index) : list_(list), index_(index) {}
    const TextList* list_ = nullptr;
    std::size_t index_ = 0;
  };

  TextList() = default;
  TextList(std::initializer_list<std::string_view> texts);

  // Makes room for `count` more texts of `bytes` bytes in all, so that
  // filling the list up to there allocates nothing more.
  void reserve(std::size_t bytes, std::size_t count);
  void push_back(std::string_view text);

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const;
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size()}; }

  bool operator==(const TextList& other) const = default;

 private:
  std::string bytes_;
  // Where each text ends in bytes_; a frame is far below 4 GiB.
  std::vector<std::uint32_t> ends_;
};

}  // namespace tarnwick_proto

#endif  // TARNWICK_PROTO_TEXT_LIST_H_
