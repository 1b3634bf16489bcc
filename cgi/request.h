// The one request of a run: its values from the environment, its body from
// standard input, and its two field lists, each built on first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cgi/bytes.h"
#include "cgi/cross_origin.h"
#include "cgi/failure_log.h"
#include "cgi/fields.h"

namespace cgi {

// Where the request's values come from: the process environment in a CGI
// run. get() answers the empty text for a name that is not set.
class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::string_view get(std::string_view name) const = 0;
};

// Where the body comes from: standard input in a CGI run. read() fills the
// start of `buffer` and answers how many bytes it put there: 0 at the end of
// the input and when reading fails.
class Input {
 public:
  virtual ~Input() = default;
  virtual std::size_t read(std::span<char> buffer) = 0;
  // Whether the server that sends the input has given the request up since
  // (in a CGI run: it no longer reads the answer, or it told the program to
  // stop): the end of the input may then be where its client went away. An
  // input that cannot tell answers false.
  virtual bool server_gave_up() { return false; }
};

// CONTENT_LENGTH as a signed 32-bit number: optional leading blanks, one
// sign, then decimal digits or hexadecimal ones after "$", "x" or "0x".
// Anything else, and a value out of range, gives -1.
std::int32_t parse_content_length(std::string_view text) noexcept;

// The request's content length: CONTENT_LENGTH, or HTTP_CONTENT_LENGTH when
// that is absent or empty, read by parse_content_length().
std::int32_t content_length_of(const Environment& env);

// Whether a list of transfer codings (HTTP_TRANSFER_ENCODING) names
// chunked: one of its comma-separated items, blanks and tabs around it
// aside, is "chunked" in any ASCII case.
bool names_chunked(std::string_view codings) noexcept;

// How many bytes of the input are the body: the content length when it is
// positive; the whole input (kWholeInput) when the request gives no usable
// length but came chunked, which a server that removes the chunking (as
// Apache httpd's CGI modules do) passes on without one; 0 otherwise.
inline constexpr std::size_t kWholeInput = SIZE_MAX;
std::size_t body_limit_of(const Environment& env);

// The variables a request is read from (Request, content_length_of(),
// body_limit_of()): what a process environment that serves requests must
// hold.
inline constexpr std::string_view kRequestVariables[] = {
    "REQUEST_METHOD", "QUERY_STRING", "PATH_INFO",  "SERVER_PROTOCOL", "HTTP_SEC_FETCH_SITE",
    "HTTP_ORIGIN",    "HTTP_HOST",    "CONTENT_LENGTH", "HTTP_CONTENT_LENGTH", "HTTP_TRANSFER_ENCODING",
};

class Request {
 public:
  // Takes the request's values from `env`, which must outlive it (they are
  // not copied), and reads the body from `input` (when the content length
  // is positive, until that many bytes arrived or the input ended; for a
  // chunked request without a length, to the end of the input). Its
  // failures go to `log`. Throws std::bad_alloc when the body does not fit.
  Request(const Environment& env, Input& input, FailureLog log = {});
  Request(const Environment&& env, Input& input, FailureLog log = {}) = delete;

  std::string_view method() const noexcept { return method_; }
  std::string_view query() const noexcept { return query_; }
  std::string_view path_info() const noexcept { return path_info_; }
  std::string_view protocol() const noexcept { return protocol_; }
  std::int32_t content_length() const noexcept { return content_length_; }
  // Where the failures met while it is handled are logged.
  const FailureLog& failure_log() const noexcept { return log_; }
  // Where a browser says the request comes from.
  BrowserHeaders browser_headers() const noexcept { return {sec_fetch_site_, origin_, host_}; }

  // The body as read; empty once the content fields have been built, which
  // take its bytes.
  std::string_view content() const noexcept { return body_.view(); }

  // A field of the query string or of the body; the empty text when there is
  // none. The first call builds that list and throws DecodeError when it
  // cannot be decoded (and again on every later call).
  std::string_view query_field(std::string_view name);
  std::string_view content_field(std::string_view name);

  // A field of the body for an action that must not act on part of it:
  // throws ReadError ("Stream read error") when, after the one more read,
  // fewer bytes than the content length arrived (and again on every later
  // call, before any decoding failure); otherwise as content_field().
  std::string_view whole_content_field(std::string_view name);

  // For an action about to store what the body holds, at the last moment
  // before it does: throws ReadError ("Stream read error") when the body had
  // no length, so that it was read to the end of the input, and the input
  // says the server has given the request up, so that the end may be where
  // a client that went away left off. A body with a length was checked
  // against it already (whole_content_field()) and passes.
  void confirm_whole_body();

 private:
  const FieldList& query_fields();
  const FieldList& content_fields();
  void finish_body();

  Input& input_;
  FailureLog log_;
  std::string_view method_;
  std::string_view query_;
  std::string_view path_info_;
  std::string_view protocol_;
  std::string_view sec_fetch_site_;
  std::string_view origin_;
  std::string_view host_;
  std::int32_t content_length_ = -1;
  bool whole_input_ = false;  // the body is the whole input (no length, chunked)
  Bytes body_;
  bool body_finished_ = false;  // the one more read was made, when needed
  bool body_short_ = false;     // and the body still came short of the length
  std::optional<FieldList> query_fields_;
  std::optional<FieldList> content_fields_;
  std::exception_ptr content_error_;
};

}  // namespace cgi
