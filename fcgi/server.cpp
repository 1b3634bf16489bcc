// The FastCGI responder: records in, one request at a time handed to the
// same frame a CGI run uses, its answer out as STDOUT records.

#include "fcgi/server.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>

#include "fcgi/records.h"
#include "host/host.h"

namespace fcgi {

namespace {

// Room for the largest record (header, 65535 bytes, 255 of padding) and
// for what follows it in the same read; below the size at which the C
// library maps fresh pages, so that a new connection reuses the memory of
// the one before.
constexpr std::size_t kInputBuffer = 80 * 1024;

// The request's STDIN stream as its standard input.
class BufferInput final : public cgi::Input {
 public:
  explicit BufferInput(std::string_view bytes) : rest_(bytes) {}
  std::size_t read(char* buffer, std::size_t size) override {
    std::size_t n = std::min(size, rest_.size());
    std::memcpy(buffer, rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
};

// File bytes go out in records of 65528 bytes, the largest multiple of
// eight a record holds: such a record needs no padding.
constexpr std::size_t kFileRecord = kMaxContent - kMaxContent % 8;

// The answer as STDOUT records of at most kMaxContent bytes. A full record
// goes out when the next begins; the last one, the empty one that ends the
// stream and END_REQUEST go out together in finish(), so that a small answer
// leaves in one write.
class RecordOutput final : public cgi::Output {
 public:
  RecordOutput(Channel& channel, std::uint16_t request_id) : channel_(channel), request_id_(request_id) {
    open_record();
  }

  // A large file range goes out record by record: what is waiting and the
  // record's header, then its bytes moved by the host from the file to the
  // connection.
  std::uint64_t write_file(host::InputFile& file, std::uint64_t length) override {
    if (broken_) throw host::WriteError();
    if (length < kMaxContent) return Output::write_file(file, length);
    close_record();
    std::uint64_t done = 0;
    while (done < length) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kFileRecord, length - done));
      unsigned char padding = padding_for(n);
      char header[kHeaderSize];
      encode_header(header, kStdout, request_id_, static_cast<std::uint16_t>(n), padding);
      out_.append(header, kHeaderSize);
      // Once a record's header is out, its bytes must follow it. When they
      // cannot (the file became shorter while it was sent, or reading it
      // failed), the stream cannot go on: nothing more is written and the
      // connection is dropped, which the web server sees as an answer cut
      // short, as it would see a CGI answer shorter than its Content-Length.
      broken_ = true;
      std::uint64_t sent = channel_.write_file(out_, file, done, n);
      if (sent < n) throw host::WriteError();
      broken_ = false;
      out_.clear();
      out_.append(padding, '\0');
      done += n;
    }
    open_record();
    return done;
  }

  void write(std::string_view bytes) override {
    if (broken_) throw host::WriteError();
    while (!bytes.empty()) {
      std::size_t used = out_.size() - record_ - kHeaderSize;
      std::size_t n = std::min(kMaxContent - used, bytes.size());
      out_.append(bytes.data(), n);
      bytes.remove_prefix(n);
      if (used + n == kMaxContent) {
        close_record();
        channel_.write(out_);
        out_.clear();
        open_record();
      }
    }
  }

  void finish() {
    if (broken_) throw host::WriteError();
    close_record();
    append_record(out_, kStdout, request_id_, {});
    append_record(out_, kEndRequest, request_id_, end_request_body(0, kRequestComplete));
    channel_.write(out_);
  }

 private:
  void open_record() {
    record_ = out_.size();
    out_.append(kHeaderSize, '\0');
  }
  void close_record() {
    std::size_t length = out_.size() - record_ - kHeaderSize;
    if (length == 0) {
      out_.resize(record_);
      return;
    }
    unsigned char padding = padding_for(length);
    encode_header(out_.data() + record_, kStdout, request_id_, static_cast<std::uint16_t>(length), padding);
    out_.append(padding, '\0');
  }

  Channel& channel_;
  std::uint16_t request_id_;
  std::string out_;
  std::size_t record_ = 0;
  bool broken_ = false;  // a record may have gone out shorter than its header said
};

// One connection: its input buffer and the request in hand, if any.
class Session {
 public:
  Session(Channel& channel, cgi::ModuleFactory make_module)
      : channel_(channel), make_module_(make_module), in_(std::make_unique_for_overwrite<char[]>(kInputBuffer)) {}

  // Serves records until the connection is to be closed.
  void serve() {
    for (;;) {
      if (!fill(kHeaderSize, !active_)) return;
      Header h = decode_header(in_.get() + begin_);
      if (h.version != kVersion) return;
      std::size_t total = kHeaderSize + h.content_length + h.padding_length;
      if (!fill(total, false)) return;  // the record, padding included, must arrive whole
      std::string_view content(in_.get() + begin_ + kHeaderSize, h.content_length);
      begin_ += total;
      if (!on_record(h, content)) return;
    }
  }

 private:
  // Makes `n` bytes available at begin_; false when the connection ended
  // first. `idle` lets a stop request end the wait for a new record.
  bool fill(std::size_t n, bool idle) {
    if (begin_ == end_) begin_ = end_ = 0;
    if (end_ - begin_ >= n) return true;
    if (begin_ + n > kInputBuffer) {
      std::memmove(in_.get(), in_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    while (end_ - begin_ < n) {
      std::size_t got = channel_.read(in_.get() + end_, kInputBuffer - end_, idle && begin_ == end_);
      if (got == 0) return false;
      end_ += got;
    }
    return true;
  }

  void send_record(unsigned char type, std::uint16_t request_id, std::string_view content) {
    std::string out;
    append_record(out, type, request_id, content);
    channel_.write(out);
  }

  void end_request(std::uint16_t request_id, unsigned char protocol_status) {
    send_record(kEndRequest, request_id, end_request_body(0, protocol_status));
  }

  // Answers whether the connection stays open.
  bool on_record(const Header& h, std::string_view content) {
    if (h.request_id == 0) return on_management(h.type, content);
    if (h.type == kBeginRequest) {
      if (content.size() != 8) return false;
      auto role = static_cast<std::uint16_t>((static_cast<unsigned char>(content[0]) << 8) |
                                             static_cast<unsigned char>(content[1]));
      bool keep = (static_cast<unsigned char>(content[2]) & kKeepConn) != 0;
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

  bool on_management(unsigned char type, std::string_view content) {
    if (type != kGetValues) {
      std::string body(8, '\0');
      body[0] = static_cast<char>(type);
      send_record(kUnknownType, 0, body);
      return true;
    }
    std::vector<Pair> asked;
    if (!parse_pairs(content, asked)) return false;
    // One connection at a time, one request on it, no multiplexing.
    static constexpr Pair kValues[] = {{"FCGI_MAX_CONNS", "1"}, {"FCGI_MAX_REQS", "1"}, {"FCGI_MPXS_CONNS", "0"}};
    bool given[std::size(kValues)] = {};
    std::string result;
    for (const Pair& p : asked) {
      for (std::size_t i = 0; i < std::size(kValues); ++i) {
        if (p.name == kValues[i].name && !given[i]) {
          given[i] = true;
          append_pair(result, kValues[i].name, kValues[i].value);
        }
      }
    }
    send_record(kGetValuesResult, 0, result);
    return true;
  }

  bool on_params(std::string_view content) {
    if (params_done_) return true;
    if (!content.empty()) {
      if (content.size() > kMaxParams - params_stream_.size()) return false;
      params_stream_.append(content);
      return true;
    }
    params_done_ = true;
    if (!params_.assign(std::move(params_stream_))) return false;
    params_stream_ = std::string();
    // Only the bytes a CGI run would read count; the rest is not kept.
    body_limit_ = static_cast<std::size_t>(std::max<std::int32_t>(cgi::content_length_of(params_), 0));
    if (body_.size() > body_limit_) body_.resize(body_limit_);
    return handle_when_complete();
  }

  bool on_stdin(std::string_view content) {
    if (stdin_done_) return true;
    if (!content.empty()) {
      std::size_t room = params_done_ ? body_limit_ - body_.size() : content.size();
      body_.append(content.substr(0, room));
      return true;
    }
    stdin_done_ = true;
    return handle_when_complete();
  }

  // Handles the request once its PARAMS and its STDIN have both ended.
  bool handle_when_complete() {
    if (!params_done_ || !stdin_done_) return true;
    {
      BufferInput input(body_);
      RecordOutput output(channel_, request_id_);
      cgi::handle_request(params_, input, output, make_module_);
      output.finish();
    }
    return end_of_request();
  }

  // Forgets the request in hand; answers whether the connection stays open.
  bool end_of_request() {
    active_ = false;
    params_done_ = stdin_done_ = false;
    params_stream_ = std::string();
    body_ = std::string();
    params_.clear();
    body_limit_ = 0;
    return keep_;
  }

  Channel& channel_;
  cgi::ModuleFactory make_module_;
  std::unique_ptr<char[]> in_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;

  bool active_ = false;
  std::uint16_t request_id_ = 0;
  bool keep_ = false;
  std::string params_stream_;
  bool params_done_ = false;
  Params params_;
  std::string body_;
  std::size_t body_limit_ = 0;
  bool stdin_done_ = false;
};

class ConnectionChannel final : public Channel {
 public:
  explicit ConnectionChannel(host::Connection& connection) : connection_(connection) {}
  std::size_t read(char* buffer, std::size_t size, bool idle) override {
    return connection_.read(buffer, size, idle);
  }
  void write(std::string_view bytes) override { connection_.write(bytes); }
  std::uint64_t write_file(std::string_view head, host::InputFile& file, std::uint64_t offset,
                           std::uint64_t length) override {
    return connection_.write_file(head, file, offset, length);
  }

 private:
  host::Connection& connection_;
};

}  // namespace

std::uint64_t Channel::write_file(std::string_view head, host::InputFile& file, std::uint64_t offset,
                                  std::uint64_t length) {
  write(head);
  return cgi::copy_file(file, offset, length, [this](std::string_view piece) { write(piece); });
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

void serve_connection(Channel& channel, cgi::ModuleFactory make_module) noexcept {
  try {
    Session session(channel, make_module);
    session.serve();
  } catch (const std::exception&) {
    // A connection that cannot be written to, or a request that ran out of
    // memory outside the frame, ends here; the process serves the next.
  }
}

int run(cgi::ModuleFactory make_module) {
  try {
    host::start_serving();
  } catch (const std::exception& e) {
    host::write_error(std::string("ZorvanWebServerMemo: ") + e.what() + "\n");
    return 1;
  }
  // The servers that may connect over TCP, named in the process environment.
  const std::string allowed(host::environment("FCGI_WEB_SERVER_ADDRS"));
  while (!host::stop_requested()) {
    try {
      std::optional<host::Connection> connection = host::Connection::accept_next(allowed);
      if (!connection) break;
      ConnectionChannel channel(*connection);
      serve_connection(channel, make_module);
    } catch (const std::exception&) {
      // Out of memory while accepting: the next connection may fare better.
    }
  }
  return 0;
}

}  // namespace fcgi
