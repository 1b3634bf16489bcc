// The FastCGI protocol on one connection.

#include "fcgi/session.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace fcgi {

namespace {

// The request's STDIN stream as its standard input.
class BufferInput final : public cgi::Input {
 public:
  explicit BufferInput(std::string_view bytes) : rest_(bytes) {}
  std::size_t read(std::span<char> buffer) override {
    std::size_t n = std::min(buffer.size(), rest_.size());
    std::memcpy(buffer.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
};

}  // namespace

bool Session::feed(std::string_view bytes) {
  if (!rest_.empty()) {
    // Complete the record begun in an earlier read, header first: a record
    // is acted on whole.
    std::size_t need = kHeaderSize;
    for (;;) {
      if (rest_.size() >= kHeaderSize) {
        Header h = decode_header(rest_.data());
        if (h.version != kVersion) return false;
        need = record_size(h);
        rest_.reserve(need);
      }
      if (rest_.size() >= need || bytes.empty()) break;
      std::size_t n = std::min(need - rest_.size(), bytes.size());
      rest_.append(bytes.data(), n);
      bytes.remove_prefix(n);
    }
    if (rest_.size() < need) return true;
    // The record's buffer is kept for the next record begun across reads
    // while a request is in hand (act_on() lets it go between requests:
    // a connection waiting for its next request holds none).
    Header h = decode_header(rest_.data());
    const bool open = on_record(h, std::string_view(rest_).substr(kHeaderSize, h.content_length));
    rest_.clear();
    if (!open) return false;
  }
  return act_on(bytes);
}

bool Session::resume() {
  const std::string kept = std::move(rest_);
  release(rest_);
  return act_on(kept);
}

// Acts on the whole records at the start of `bytes` while the outbox is
// empty, and keeps the rest.
bool Session::act_on(std::string_view bytes) {
  while (outbox_.empty() && bytes.size() >= kHeaderSize) {
    Header h = decode_header(bytes.data());
    if (h.version != kVersion) return false;
    std::size_t total = record_size(h);
    if (bytes.size() < total) break;  // the record, padding included, must arrive whole
    if (!on_record(h, bytes.substr(kHeaderSize, h.content_length))) return false;
    bytes.remove_prefix(total);
  }
  if (bytes.empty()) {
    if (active_) {
      rest_.clear();
    } else {
      release(rest_);  // between requests, nothing kept: no buffer either
    }
  } else {
    rest_.assign(bytes);
  }
  return true;
}

void Session::send_record(unsigned char type, std::uint16_t request_id, std::string_view content) {
  std::string out;
  append_record(out, type, request_id, content);
  outbox_.append(out);
}

void Session::end_request(std::uint16_t request_id, unsigned char protocol_status) {
  send_record(kEndRequest, request_id, end_request_body(0, protocol_status));
}

// Answers whether the connection stays open.
bool Session::on_record(const Header& h, std::string_view content) {
  if (h.request_id == 0) return on_management(h.type, content);
  if (h.type == kBeginRequest) {
    if (content.size() != 8) return false;
    auto role = static_cast<std::uint16_t>((static_cast<unsigned char>(content[0]) << 8) |
                                           static_cast<unsigned char>(content[1]));
    bool keep = (static_cast<unsigned char>(content[2]) & kKeepConn) != 0;
    // The id of the request in hand begun again is a peer that lost track
    // of the protocol: answering it would answer one id twice.
    if (active_ && h.request_id == request_id_) return false;
    if (active_) {
      end_request(h.request_id, kCantMpxConn);  // the request in hand goes on
      return true;
    }
    if (role != kResponder) {
      end_request(h.request_id, kUnknownRole);
      return keep;
    }
    active_ = true;
    request_id_ = h.request_id;
    keep_ = keep;
    kept_by_nginx_ = false;
    return true;
  }
  // Records for any other id, and types a responder does not take, are
  // not ours to answer.
  if (!active_ || h.request_id != request_id_) return true;
  switch (h.type) {
    case kAbortRequest:
      end_request(request_id_, kRequestComplete);
      return end_of_request();
    case kParams:
      return on_params(content);
    case kStdin:
      return on_stdin(content);
    default:
      return true;
  }
}

bool Session::on_management(unsigned char type, std::string_view content) {
  if (type != kGetValues) {
    std::string body(8, '\0');
    body[0] = static_cast<char>(type);
    send_record(kUnknownType, 0, body);
    return true;
  }
  std::vector<Pair> asked;
  if (!parse_pairs(content, asked)) return false;
  // As many connections as this process keeps, one request on each, no
  // multiplexing.
  const Pair values[] = {{"FCGI_MAX_CONNS", max_conns_}, {"FCGI_MAX_REQS", max_conns_}, {"FCGI_MPXS_CONNS", "0"}};
  bool given[std::size(values)] = {};
  std::string result;
  for (const Pair& p : asked) {
    for (std::size_t i = 0; i < std::size(values); ++i) {
      if (p.name == values[i].name && !given[i]) {
        given[i] = true;
        append_pair(result, values[i].name, values[i].value);
      }
    }
  }
  send_record(kGetValuesResult, 0, result);
  return true;
}

bool Session::on_params(std::string_view content) {
  if (params_done_) return true;
  if (!content.empty()) {
    // STDIN that came before the end of PARAMS counts toward their limit:
    // until the content length is known, all of it is kept.
    if (content.size() > kMaxParams - params_stream_.size() - body_.size()) return false;
    params_stream_.append(content);
    return true;
  }
  params_done_ = true;
  if (!params_.assign(std::move(params_stream_))) return false;
  release(params_stream_);
  // Only the bytes a CGI run would read count (all of STDIN for a chunked
  // request without a length); the rest is not kept.
  body_limit_ = cgi::body_limit_of(params_);
  if (body_.size() > body_limit_) {
    body_.resize(body_limit_);
    body_.shrink_to_fit();
  }
  return handle_when_complete();
}

bool Session::on_stdin(std::string_view content) {
  if (stdin_done_) return true;
  if (!content.empty()) {
    if (!params_done_) {
      // Kept until the content length is known, within the PARAMS limit
      // (rows "STDIN over 1 MB before PARAMS end" in the tests).
      if (content.size() > kMaxParams - params_stream_.size() - body_.size()) return false;
      body_.append(content);
      return true;
    }
    // Past the content length, STDIN is read and dropped.
    body_.append(content.substr(0, body_limit_ - body_.size()));
    return true;
  }
  stdin_done_ = true;
  return handle_when_complete();
}

// Handles the request once its PARAMS and its STDIN have both ended, also
// after a stop request: what a stop drops (a request that stalls) is the
// serving loop's to decide.
bool Session::handle_when_complete() {
  if (!params_done_ || !stdin_done_) return true;
  {
    BufferInput input(body_);
    RecordOutput output(outbox_, request_id_);
    RequestWatch watch(operations_, params_);
    if (!watch.answered_itself(output)) cgi::handle_request(params_, input, output, make_module_);
    watch.handled(output, output.logged());
    output.finish();
  }
  // nginx's fastcgi_params send SERVER_SOFTWARE as "nginx/VERSION".
  kept_by_nginx_ = keep_ && params_.get("SERVER_SOFTWARE").starts_with("nginx/");
  return end_of_request();
}

// Forgets the request in hand; answers whether the connection stays open.
bool Session::end_of_request() {
  active_ = false;
  params_done_ = stdin_done_ = false;
  release(params_stream_);
  release(body_);
  params_.clear();
  body_limit_ = 0;
  return keep_;
}

bool Params::assign(std::string stream) {
  clear();
  stream_ = std::move(stream);
  std::vector<Pair> pairs;
  if (!parse_pairs(stream_, pairs)) {
    clear();
    return false;
  }
  pairs_.reserve(pairs.size());
  for (const Pair& p : pairs) {
    if (p.name.empty() || p.name.find('=') != std::string_view::npos) continue;
    pairs_.emplace_back(p.name, p.value.substr(0, p.value.find('\0')));
  }
  return true;
}

void Params::clear() noexcept {
  pairs_.clear();
  stream_.clear();
}

std::string_view Params::get(std::string_view name) const {
  for (const auto& [n, v] : pairs_) {
    if (n == name) return v;
  }
  return {};
}

}  // namespace fcgi
