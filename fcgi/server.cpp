// The FastCGI responder: records in, one request at a time handed to the
// same frame a CGI run uses, its answer out as STDOUT records; and the loop
// that keeps many connections per process, with their deadlines.

#include "fcgi/server.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>

#include "cgi/failure_log.h"
#include "fcgi/operations.h"
#include "fcgi/records.h"
#include "host/serving.h"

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
  std::size_t read(std::span<char> buffer) override {
    std::size_t n = std::min(buffer.size(), rest_.size());
    std::memcpy(buffer.data(), rest_.data(), n);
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
  std::uint64_t write_file(const host::InputFile& file, std::uint64_t length) override {
    if (broken_) throw base::WriteError();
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
      if (sent < n) throw base::WriteError();
      broken_ = false;
      out_.clear();
      out_.append(padding, '\0');
      done += n;
    }
    open_record();
    return done;
  }

  void write(std::string_view bytes) override {
    if (broken_) throw base::WriteError();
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
    if (broken_) throw base::WriteError();
    close_record();
    append_record(out_, kStdout, request_id_, {});
    if (logged_) append_record(out_, kStderr, request_id_, {});
    append_record(out_, kEndRequest, request_id_, end_request_body(0, kRequestComplete));
    channel_.write(out_);
  }

  // Whether the failure log has a line for the request.
  bool logged() const noexcept { return logged_; }

  // A failure log line as an FCGI_STDERR record, among the STDOUT records
  // in the order written; the server puts it in its error log.
  void log_line(std::string_view line) noexcept override {
    try {
      close_record();
      for (std::size_t i = 0; i < line.size(); i += kMaxContent) {
        append_record(out_, kStderr, request_id_, line.substr(i, kMaxContent));
      }
      logged_ = true;
      open_record();
    } catch (const std::exception&) {
      // No memory for the line: the answer still goes out.
    }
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
  bool logged_ = false;
  bool broken_ = false;  // a record may have gone out shorter than its header said
};

// One connection: a record that has arrived in part, and the request in
// hand, if any. Bytes are fed in as they arrive; a request is handled as
// soon as its PARAMS and its STDIN have both ended.
class Session {
 public:
  // `max_conns`: what GET_VALUES answers for FCGI_MAX_CONNS and
  // FCGI_MAX_REQS.
  Session(Channel& channel, cgi::ModuleFactory make_module, std::size_t max_conns)
      : channel_(channel), make_module_(make_module), max_conns_(std::to_string(max_conns)) {}

  // Takes the bytes that arrived next and acts on every record they
  // complete. Answers whether the connection stays open. Throws what the
  // channel's write throws and std::bad_alloc.
  bool feed(std::string_view bytes) {
    if (!partial_.empty()) {
      // Complete the record begun in an earlier piece, header first.
      std::size_t need = kHeaderSize;
      if (partial_.size() >= kHeaderSize) need = record_size(decode_header(partial_.data()));
      while (partial_.size() < need && !bytes.empty()) {
        std::size_t n = std::min(need - partial_.size(), bytes.size());
        partial_.append(bytes.data(), n);
        bytes.remove_prefix(n);
        if (partial_.size() == kHeaderSize) {
          Header h = decode_header(partial_.data());
          if (h.version != kVersion) return false;
          need = record_size(h);
        }
      }
      if (partial_.size() < need) return true;
      // The buffer is kept for the next partial record: a peer sending
      // records in pieces costs no allocation per piece.
      Header h = decode_header(partial_.data());
      bool open = on_record(h, std::string_view(partial_).substr(kHeaderSize, h.content_length));
      partial_.clear();
      if (!open) return false;
    }
    while (bytes.size() >= kHeaderSize) {
      Header h = decode_header(bytes.data());
      if (h.version != kVersion) return false;
      std::size_t total = record_size(h);
      if (bytes.size() < total) break;  // the record, padding included, must arrive whole
      if (!on_record(h, bytes.substr(kHeaderSize, h.content_length))) return false;
      bytes.remove_prefix(total);
    }
    partial_.assign(bytes);
    return true;
  }

  // Whether the connection waits between requests: no request begun and no
  // record begun.
  bool idle() const noexcept { return !active_ && partial_.empty(); }

 private:
  static std::size_t record_size(const Header& h) noexcept {
    return kHeaderSize + h.content_length + h.padding_length;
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

  bool on_params(std::string_view content) {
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
    params_stream_ = std::string();
    // Only the bytes a CGI run would read count (all of STDIN for a chunked
    // request without a length); the rest is not kept.
    body_limit_ = cgi::body_limit_of(params_);
    if (body_.size() > body_limit_) {
      body_.resize(body_limit_);
      body_.shrink_to_fit();
    }
    return handle_when_complete();
  }

  bool on_stdin(std::string_view content) {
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

  // Handles the request once its PARAMS and its STDIN have both ended. After
  // a stop request, a request not yet handled is not handled.
  bool handle_when_complete() {
    if (!params_done_ || !stdin_done_) return true;
    if (host::stop_requested()) return false;
    {
      BufferInput input(body_);
      RecordOutput output(channel_, request_id_);
      RequestWatch watch(params_);
      if (!watch.answered_itself(output)) cgi::handle_request(params_, input, output, make_module_);
      watch.handled(output, output.logged());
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
  std::string max_conns_;
  std::string partial_;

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

// A connection from the listener. A write that cannot go on within the
// write deadline cuts the answer off; every later write then fails at once,
// so that the server-error page does not wait for the deadline again.
class ConnectionChannel final : public Channel {
 public:
  ConnectionChannel(host::Connection& connection, std::chrono::milliseconds write_timeout)
      : connection_(connection), write_timeout_(write_timeout) {}
  std::size_t read(std::span<char> buffer, bool idle) override { return connection_.read(buffer, idle); }
  void write(std::string_view bytes) override {
    if (broken_) throw base::WriteError();
    broken_ = true;
    connection_.write(bytes, write_timeout_, kStopPatience);
    broken_ = false;
  }
  // A file range waits under the same deadline as any other write.
  std::uint64_t write_file(std::string_view head, const host::InputFile& file, std::uint64_t offset,
                           std::uint64_t length) override {
    if (broken_) throw base::WriteError();
    broken_ = true;
    std::uint64_t sent = connection_.write_file(head, file, offset, length, write_timeout_, kStopPatience);
    broken_ = false;
    return sent;
  }

 private:
  host::Connection& connection_;
  std::chrono::milliseconds write_timeout_;
  bool broken_ = false;
};

// One kept connection of the loop below. Not movable: its channel and its
// session refer to its connection.
struct Kept {
  Kept(host::Connection c, const Settings& settings, cgi::ModuleFactory make_module)
      : connection(std::move(c)),
        channel(connection, settings.write_timeout),
        session(channel, make_module, kMaxConnections),
        last_byte(host::Clock::now()) {}
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;

  // When the connection is closed unless a byte arrives first.
  host::Clock::time_point deadline(const Settings& settings) const {
    return last_byte + (session.idle() ? settings.idle_timeout : settings.request_timeout);
  }

  CountedConnection counted;
  host::Connection connection;
  ConnectionChannel channel;
  Session session;
  host::Clock::time_point last_byte;
};

// The POSIX loop: waits on the listener and every kept connection at once,
// feeds each connection's bytes to its session as they arrive, and so
// handles a request from whichever connection completes one; requests are
// handled one at a time. A stop request ends it at once: requests not yet
// handled are dropped with their connections.
void serve_connections(cgi::ModuleFactory make_module, const Settings& settings, std::string_view allowed) {
  std::vector<std::unique_ptr<Kept>> kept;
  std::vector<host::Connection*> connections;
  auto readable = std::make_unique<bool[]>(kMaxConnections);
  auto in = std::make_unique_for_overwrite<char[]>(kInputBuffer);
  bool listener_gone = false;
  while (!host::stop_requested() && !listener_gone) {
    host::Clock::time_point deadline = std::min(host::Clock::now() + std::chrono::hours(24), loop_alive(host::Clock::now()));
    connections.clear();
    bool room = kept.size() < kMaxConnections;
    for (const auto& k : kept) {
      deadline = std::min(deadline, k->deadline(settings));
      connections.push_back(&k->connection);
      room = room || k->session.idle();
    }
    bool incoming = host::wait_for_input(room, connections.data(), connections.size(), readable.get(), deadline);
    // Whatever had not arrived by now was silent until now.
    const host::Clock::time_point polled = host::Clock::now();
    if (host::stop_requested()) break;

    // Feeds what has arrived on `k` to its session; answers whether the
    // connection stays open.
    auto take_input = [&](Kept& k) {
      std::optional<std::size_t> got = k.connection.read_arrived({in.get(), kInputBuffer});
      if (!got) return true;
      k.last_byte = host::Clock::now();
      try {
        bool open = *got != 0 && k.session.feed({in.get(), *got});
        k.last_byte = host::Clock::now();
        return open;
      } catch (const std::exception&) {
        return false;  // the peer cannot be written to, or no memory for its request
      }
    };

    for (std::size_t i = 0; i < kept.size(); ++i) {
      Kept& k = *kept[i];
      bool open = true;
      if (readable[i]) {
        open = take_input(k);
      } else if (k.deadline(settings) <= polled) {
        open = false;  // silent past its deadline
      }
      if (!open) kept[i].reset();
      if (host::stop_requested()) break;
    }
    std::erase(kept, nullptr);
    if (host::stop_requested()) break;

    // A new connection; at the limit it takes the place of the connection
    // idle the longest, so that idle connections never shut out a request.
    // One per wake-up: the other processes on the listener take their share
    // of a burst (a server filling its pool of kept connections), rather
    // than the first awake taking them all.
    if (incoming) {
      if (kept.size() >= kMaxConnections) {
        auto oldest = kept.end();
        for (auto it = kept.begin(); it != kept.end(); ++it) {
          if ((*it)->session.idle() && (oldest == kept.end() || (*it)->last_byte < (*oldest)->last_byte)) oldest = it;
        }
        if (oldest != kept.end()) kept.erase(oldest);
      }
      if (kept.size() < kMaxConnections) {
        std::optional<host::Connection> c = host::Connection::accept_waiting(allowed, listener_gone);
        if (c) {
          // A server that opens a connection per request sends the request
          // with it: read it now rather than after another wait.
          kept.push_back(std::make_unique<Kept>(std::move(*c), settings, make_module));
          if (!take_input(*kept.back())) kept.pop_back();
        }
      }
    }
  }
}

// The settings and the listener's peer list of the process, for the
// workers forked from it.
Settings served_settings;
std::string served_peers;
cgi::ModuleFactory served_module = nullptr;

// One serving process: the loop above, or, where a process takes one
// connection at a time (Windows), each connection in turn.
int serve() {
  if (!host::serves_many_connections()) {
    while (!host::stop_requested()) {
      try {
        std::optional<host::Connection> connection = host::Connection::accept_next(served_peers);
        if (!connection) break;
        ConnectionChannel channel(*connection, std::chrono::milliseconds::zero());  // the server's own limits apply
        serve_connection(channel, served_module);
      } catch (const std::exception&) {
        // Out of memory while accepting: the next connection may fare better.
      }
    }
    return 0;
  }
  try {
    serve_connections(served_module, served_settings, served_peers);
  } catch (const std::exception&) {
    // Out of memory for the loop itself: end this process; the server (or
    // the pool's parent) starts another.
    return 1;
  }
  return 0;
}

}  // namespace

std::uint64_t Channel::write_file(std::string_view head, const host::InputFile& file, std::uint64_t offset,
                                  std::uint64_t length) {
  write(head);
  return host::copy_range(file, offset, length, [this](std::string_view piece) { write(piece); });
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
    Session session(channel, make_module, 1);
    auto in = std::make_unique_for_overwrite<char[]>(kInputBuffer);
    for (;;) {
      std::size_t got = channel.read({in.get(), kInputBuffer}, session.idle());
      if (got == 0 || !session.feed({in.get(), got})) return;
    }
  } catch (const std::exception&) {
    // A connection that cannot be written to, or a request that ran out of
    // memory outside the frame, ends here; the process serves the next.
  }
}

int run(const Settings& settings, const cgi::ModuleFactory& make_module, const cgi::StartUp& start_up) {
  try {
    host::start_serving();
    served_settings = settings;
    start_operations(served_settings, make_module);
  } catch (const std::exception& e) {
    cgi::report_start_up_failure(e);
    return 1;
  }
  served_peers = settings.allowed_peers;
  served_module = make_module;

  // The confinement: once, before any worker is forked, so that every
  // worker inherits it.
  if (start_up != nullptr) {
    try {
      start_up();
    } catch (const std::exception& e) {
      cgi::report_start_up_failure(e);
      return 1;
    }
  }

  if (served_settings.workers == 0) {
    serving_alone_ready();
    int code = serve();
    serving_alone_stopping();
    return code;
  }
  try {
    return host::run_workers(served_settings.workers, &serve, &pool_watch());
  } catch (const std::exception& e) {
    cgi::report_start_up_failure(e);
    return 1;
  }
}

}  // namespace fcgi
