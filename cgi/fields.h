// Field lists: the query string or the body split into name=value items,
// each URL-decoded, and looked up by name without regard to case, the first
// item winning.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include "cgi/bytes.h"
#include "base/error.h"

namespace cgi {

// A field list that cannot be URL-decoded. The class name tells which of
// the two decoding failures it is.
class DecodeError : public base::Error {
 public:
  using base::Error::Error;
};

class FieldList {
 public:
  FieldList() = default;

  // Splits `text` into items and decodes them. The list takes the bytes and
  // decodes them in place, so a body costs no second copy, and its items
  // cost at most one more byte per byte of text, whatever their number
  // (a body of nothing but "&" is as many empty items). Throws
  // DecodeError for the first item that cannot be decoded:
  //   "Invalid URL encoded character (%xy) at position N" (EConvertError)
  //   "Error decoding URL style (%XX) encoded string at position N"
  //   (EWebRequestError), N counting from 1 within the item as split.
  explicit FieldList(Bytes text);

  // The items in order, decoded: for (std::string_view item : list).
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    std::string_view operator*() const noexcept { return {data_, length_}; }
    const_iterator& operator++() noexcept;
    const_iterator operator++(int) noexcept {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const noexcept { return at_ == other.at_; }

   private:
    friend class FieldList;
    const_iterator(const char* data, const unsigned char* at, const unsigned char* end) noexcept;
    void read_length() noexcept;

    const char* data_ = nullptr;         // the item's first byte
    const unsigned char* at_ = nullptr;  // its length in lengths_
    const unsigned char* next_ = nullptr;
    const unsigned char* end_ = nullptr;
    std::size_t length_ = 0;
  };
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;

  std::size_t size() const noexcept { return count_; }

  // The value of the first item whose name is `name` (ASCII letters match
  // their capitals), everything after its first "="; the empty text when
  // there is none. Items without "=", or with a NUL before it, never match.
  std::string_view value(std::string_view name) const noexcept;

 private:
  // The decoded items stand one after the other at the front of bytes_
  // (decoding and dropped separators only ever move bytes toward the
  // front). lengths_ holds each item's length, seven bits to a byte, low
  // bits first, the high bit set on all but its last byte. An item takes at
  // least one byte of the text (an empty one its "&") and its length never
  // needs more bytes than the item took, so lengths_ is never longer than
  // the text: a list holds at most about twice its text, whatever its shape.
  Bytes bytes_;
  Bytes lengths_;
  std::size_t count_ = 0;
};

}  // namespace cgi
