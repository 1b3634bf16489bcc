// The FastCGI protocol on one connection: records in, one request at a
// time handed to the same frame a CGI run uses, its answer into the
// connection's outbox.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cgi/application.h"
#include "cgi/request.h"
#include "fcgi/answer.h"
#include "fcgi/operations.h"
#include "fcgi/records.h"

namespace fcgi {

// A request's PARAMS as its environment. The first of two equal names wins;
// an empty name, or one holding "=", is left out; a value ends at its first
// NUL, as an environment value would.
class Params final : public cgi::Environment {
 public:
  // Takes a whole PARAMS stream. Returns false, leaving no pairs, when a
  // pair runs past its end. Throws std::bad_alloc.
  bool assign(std::string stream);
  void clear() noexcept;
  std::string_view get(std::string_view name) const override;

 private:
  std::string stream_;
  std::vector<std::pair<std::string_view, std::string_view>> pairs_;
};

// The most PARAMS bytes a request may send; more closes the connection.
inline constexpr std::size_t kMaxParams = 1 << 20;

// One connection: the records that have arrived and are not yet acted on
// (a record begun, or those after an answer), and the request in hand, if
// any. Bytes are fed in as they arrive; a request is handled as soon as its
// PARAMS and its STDIN have both ended, and its answer goes to `outbox`.
// One request at a time, answered in order: the session acts on records
// only while the outbox is empty, and stops at the first record that puts
// something in it (an answer, an END_REQUEST, a management record's
// answer), keeping the bytes after it until that is out (resume()). So a
// peer that sends request after request without waiting for the answers
// gets them one after the other, each whole under its own id, and the
// connection holds one answer and at most one read's bytes of those that
// follow it.
class Session {
 public:
  // Each request gets a fresh web module from `make_module` and is watched
  // by `operations`; `max_conns`: what GET_VALUES answers for
  // FCGI_MAX_CONNS and FCGI_MAX_REQS.
  Session(Outbox& outbox, Operations& operations, const cgi::ModuleFactory& make_module, std::size_t max_conns)
      : outbox_(outbox), operations_(operations), make_module_(make_module), max_conns_(std::to_string(max_conns)) {}

  // Takes the bytes that arrived next and acts on the records they
  // complete, up to the first that puts something in the outbox; the rest
  // is kept for resume(). The outbox must be empty and no whole record kept
  // (ready() false). Answers whether the connection stays open (once what
  // waits in the outbox is out). Throws std::bad_alloc.
  bool feed(std::string_view bytes);
  // Acts on the records kept by an earlier feed, as feed() acts on new
  // bytes. The outbox must be empty. Throws std::bad_alloc.
  bool resume();

  // Whether a whole record waits to be acted on: the serving loop resumes
  // the session, rather than reading more, once the outbox is out.
  bool ready() const noexcept {
    return rest_.size() >= kHeaderSize && rest_.size() >= record_size(decode_header(rest_.data()));
  }
  // Whether the connection waits between requests: no request begun and no
  // record begun (whole records kept after an answer are a request not yet
  // begun, as bytes not yet read would be).
  bool idle() const noexcept { return !active_ && (rest_.empty() || ready()); }
  // Whether a request (or a record) has begun and its PARAMS have not all
  // arrived.
  bool awaiting_params() const noexcept { return !idle() && !params_done_; }
  // The memory held for requests not yet answered: the PARAMS and the body
  // so far of the request in hand, and the records not yet acted on, as
  // allocated; 0 when the connection holds none (what a string keeps
  // within itself is part of the connection).
  std::size_t held() const noexcept { return allocated(params_stream_) + allocated(body_) + allocated(rest_); }
  // Whether the last request handled asked for the connection to be kept
  // and came from nginx (by its SERVER_SOFTWARE): after a stop the serving
  // loop tells nginx that the connection ends in a way only nginx takes so
  // (Loop::close_hint()).
  bool kept_by_nginx() const noexcept { return kept_by_nginx_; }

 private:
  static std::size_t record_size(const Header& h) noexcept {
    return kHeaderSize + h.content_length + h.padding_length;
  }
  static std::size_t allocated(const std::string& s) noexcept {
    return s.capacity() > std::string().capacity() ? s.capacity() : 0;
  }
  // Empties `s` and lets its buffer go (assigning an empty string keeps
  // it).
  static void release(std::string& s) noexcept { std::string().swap(s); }
  bool act_on(std::string_view bytes);
  void send_record(unsigned char type, std::uint16_t request_id, std::string_view content);
  void end_request(std::uint16_t request_id, unsigned char protocol_status);
  bool on_record(const Header& h, std::string_view content);
  bool on_management(unsigned char type, std::string_view content);
  bool on_params(std::string_view content);
  bool on_stdin(std::string_view content);
  bool handle_when_complete();
  bool end_of_request();

  Outbox& outbox_;
  Operations& operations_;
  const cgi::ModuleFactory& make_module_;
  std::string max_conns_;
  std::string rest_;  // bytes not yet acted on: a record begun, or those after an answer

  bool active_ = false;
  std::uint16_t request_id_ = 0;
  bool keep_ = false;
  bool kept_by_nginx_ = false;
  std::string params_stream_;
  bool params_done_ = false;
  Params params_;
  std::string body_;
  std::size_t body_limit_ = 0;
  bool stdin_done_ = false;
};

}  // namespace fcgi
