// Field lists: the query string or the body split into name=value items,
// each URL-decoded, and looked up by name without regard to case, the first
// item winning.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "cgi/bytes.h"
#include "host/error.h"

namespace cgi {

// A field list that cannot be URL-decoded. The class name tells which of
// the two decoding failures it is.
class DecodeError : public host::Error {
 public:
  using host::Error::Error;
};

class FieldList {
 public:
  FieldList() = default;

  // Splits `text` into items and decodes them. The list takes the bytes and
  // decodes them in place, so a body costs no second copy. Throws
  // DecodeError for the first item that cannot be decoded:
  //   "Invalid URL encoded character (%xy) at position N" (EConvertError)
  //   "Error decoding URL style (%XX) encoded string at position N"
  //   (EWebRequestError), N counting from 1 within the item as split.
  explicit FieldList(Bytes text);

  std::size_t size() const noexcept { return items_.size(); }
  std::string_view item(std::size_t i) const noexcept {
    return {bytes_.data() + items_[i].start, items_[i].length};
  }

  // The value of the first item whose name is `name` (ASCII letters match
  // their capitals), everything after its first "="; the empty text when
  // there is none. Items without "=", or with a NUL before it, never match.
  std::string_view value(std::string_view name) const noexcept;

 private:
  struct Span {
    std::size_t start;
    std::size_t length;
  };
  Bytes bytes_;
  std::vector<Span> items_;
};

}  // namespace cgi
