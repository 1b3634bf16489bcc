// Request values, body and field lists.

#include "cgi/request.h"

#include <algorithm>
#include <exception>

#include "base/ascii.h"
#include "base/error.h"
#include "base/item_list.h"

namespace cgi {

namespace {

// Reads from `input` until `wanted` more bytes arrived or it ends. Nothing is
// sized from `wanted`: the buffer grows with what actually arrives.
void read_body(Input& input, Bytes& body, std::size_t wanted) {
  constexpr std::size_t kStep = 1 << 16;
  while (wanted > 0) {
    std::size_t room = body.spare();
    if (room == 0) {
      body.reserve_more(std::min(wanted, kStep));
      room = body.spare();
    }
    std::size_t n = input.read({body.data() + body.size(), std::min(room, wanted)});
    if (n == 0) return;
    body.grow_by(n);
    wanted -= n;
  }
}

}  // namespace

std::int32_t parse_content_length(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i == text.size()) return -1;  // no digits, with or without a prefix
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    value = value * base + digit;
    if (value > 0x80000000LL) return -1;  // past the 32-bit range either way
  }
  if (negative) value = -value;
  if (value > 0x7fffffffLL) return -1;
  return static_cast<std::int32_t>(value);
}

std::int32_t content_length_of(const Environment& env) {
  // The length the server measured comes first; HTTP_CONTENT_LENGTH, which
  // a server may also make of a client's "Content_Length:" header, counts
  // only when the server set none, even when the two disagree.
  std::string_view text = env.get("CONTENT_LENGTH");
  if (text.empty()) text = env.get("HTTP_CONTENT_LENGTH");
  return parse_content_length(text);
}

bool names_chunked(std::string_view codings) noexcept {
  while (!codings.empty()) {
    if (base::ascii::equal_ignoring_case(base::trim_blanks(base::next_item(codings, ',')), "chunked")) return true;
  }
  return false;
}

namespace {

// The body limit of a request whose content length is `length`.
std::size_t body_limit(const Environment& env, std::int32_t length) {
  if (length > 0) return static_cast<std::size_t>(length);
  // A length of 0 is a length: no body. Only a request that gives none
  // (absent, or no number) and came chunked is read to the end.
  if (length < 0 && names_chunked(env.get("HTTP_TRANSFER_ENCODING"))) return kWholeInput;
  return 0;
}

}  // namespace

std::size_t body_limit_of(const Environment& env) { return body_limit(env, content_length_of(env)); }

// Each request value is the variable as the server set it. No other name
// stands in for an absent or empty one: a client header reaches the
// environment as HTTP_<name> (Path-Info as HTTP_PATH_INFO, Query-String as
// HTTP_QUERY_STRING), and must never choose the action, the query or the
// protocol.
Request::Request(const Environment& env, Input& input, FailureLog log)
    : input_(input),
      log_(log),
      method_(env.get("REQUEST_METHOD")),
      query_(env.get("QUERY_STRING")),
      path_info_(env.get("PATH_INFO")),
      protocol_(env.get("SERVER_PROTOCOL")),
      sec_fetch_site_(env.get("HTTP_SEC_FETCH_SITE")),
      origin_(env.get("HTTP_ORIGIN")),
      host_(env.get("HTTP_HOST")),
      content_length_(content_length_of(env)) {
  const std::size_t limit = body_limit(env, content_length_);
  whole_input_ = limit == kWholeInput;
  if (limit > 0) read_body(input_, body_, limit);
}

std::string_view Request::query_field(std::string_view name) { return query_fields().value(name); }

std::string_view Request::content_field(std::string_view name) { return content_fields().value(name); }

std::string_view Request::whole_content_field(std::string_view name) {
  finish_body();
  if (body_short_) throw base::ReadError();
  return content_field(name);
}

void Request::confirm_whole_body() {
  if (whole_input_ && input_.server_gave_up()) throw base::ReadError();
}

const FieldList& Request::query_fields() {
  if (!query_fields_) query_fields_.emplace(Bytes(query_));
  return *query_fields_;
}

// A body that came short gets one more chance to arrive, once, before the
// content fields are built; what is still missing then stays missing.
void Request::finish_body() {
  if (body_finished_) return;
  body_finished_ = true;
  if (content_length_ <= 0) return;
  const std::size_t length = static_cast<std::size_t>(content_length_);
  if (body_.size() < length) {
    std::size_t missing = std::min<std::size_t>(length - body_.size(), 1 << 16);
    body_.grow_by(input_.read({body_.reserve_more(missing), missing}));
  }
  body_short_ = body_.size() < length;
}

const FieldList& Request::content_fields() {
  // The list decodes the body in place, so a list that failed cannot be
  // built again: its failure is kept and raised on every later read.
  if (content_error_) std::rethrow_exception(content_error_);
  if (!content_fields_) {
    if (content_length_ <= 0 && !whole_input_) {
      content_fields_.emplace();
    } else {
      finish_body();
      try {
        content_fields_.emplace(std::move(body_));
      } catch (const DecodeError&) {
        content_error_ = std::current_exception();
        throw;
      }
    }
  }
  return *content_fields_;
}

}  // namespace cgi
