// The serving loop's turn, and what it keeps of each connection.

#include "fcgi/loop.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "fcgi/records.h"
#include "fcgi/session.h"

namespace fcgi {

namespace {

// Room for the largest record (header, 65535 bytes, 255 of padding) and
// for what follows it in the same read; below the size at which the C
// library maps fresh pages, so that a new connection reuses the memory of
// the one before.
constexpr std::size_t kInputBuffer = 80 * 1024;

// A connection of the host as the outbox's sink.
class ConnectionSink final : public Sink {
 public:
  explicit ConnectionSink(host::Connection& connection) : connection_(connection) {}
  std::size_t write_some(std::string_view bytes) override {
    const std::size_t n = connection_.write_some(bytes);
    moved += n;
    return n;
  }
  std::optional<std::uint64_t> send_file_some(const host::InputFile& file, std::uint64_t offset,
                                              std::uint64_t length) override {
    std::optional<std::uint64_t> n = connection_.send_file_some(file, offset, length);
    moved += n.value_or(0);
    return n;
  }

  // The bytes the peer has taken since this was last set to 0.
  std::uint64_t moved = 0;

 private:
  host::Connection& connection_;
};

}  // namespace

// One kept connection. Not movable: its sink and its session refer to its
// connection and its outbox.
struct Loop::Kept final : Entry {
  Kept(host::Connection c, Operations& operations, const cgi::ModuleFactory& make_module, std::size_t limit)
      : counted(operations.figures()),
        connection(std::move(c)),
        sink(connection),
        session(outbox, operations, make_module, limit) {}

  CountedConnection counted;
  host::Connection connection;
  ConnectionSink sink;
  Outbox outbox;
  Session session;
  bool closing = false;  // closed once the outbox is out
  bool closed = false;
  bool hinted = false;  // after a stop: the record that tells nginx it ends is in the outbox

  Phase phase_now() const noexcept {
    if (!outbox.empty() || closing) return Phase::writing;
    if (session.idle()) return Phase::idle;
    return session.awaiting_params() ? Phase::params : Phase::body;
  }
};

Loop::Loop(const Settings& settings, Operations& operations, const cgi::ModuleFactory& make_module,
           host::Listener& listener)
    : settings_(settings),
      operations_(operations),
      make_module_(make_module),
      listener_(listener),
      table_(settings, listener.one_at_a_time() ? 1 : settings.max_connections),
      budget_(settings.body_budget),
      in_(std::make_unique_for_overwrite<char[]>(kInputBuffer)) {}

Loop::~Loop() = default;

void Loop::run() {
  while (turn()) {
  }
}

bool Loop::turn() {
  if (listener_.gone()) return false;
  if (host::stop_requested() && !stopping_) stop();
  if (stopping_ && table_.size() == 0) return false;
  const bool incoming = wait();
  const Clock::time_point now = Clock::now();
  write_ready(now);
  read_ready(now);
  // Once every connection has written and read: a connection whose last
  // answer went out this turn is closed in it.
  for (std::size_t i = 0; i < table_.size(); ++i) close_if_done(kept(i), now);
  table_.remove_if([](const Entry& e) { return static_cast<const Kept&>(e).closed; });
  table_.drop_expired(now);
  if ((incoming || pending_) && !stopping_) accept(now);
  return true;
}

Loop::Kept& Loop::kept(std::size_t i) const noexcept { return static_cast<Kept&>(table_[i]); }

// A stop fails no request the server has sent. The server opens new
// connections for the requests that follow, which wait on the listener for
// the process that comes next (the socket unit keeps the listener). But a
// server that keeps connections (nginx's upstream keepalive) may pick a
// kept one for its next request at any moment, and does not send a POST
// (every memo request) again when that connection turns out closed or is
// reset: its caller gets an error. So, from the stop on:
// - no connection is taken (wait() does not listen, turn() does not
//   accept);
// - every kept connection is still read from, and serves the request it
//   has begun, or one that reaches it while it waits idle for kStopIdle
//   (the table's deadlines after a stop);
// - a connection is closed right after its last answer is out, in the
//   turn that writes it (close_if_done()), so that the server has as
//   little time as can be to pick it again; nginx is told with the answer
//   (close_hint());
// - a connection is never closed with bytes unread (the close would reset
//   it, and with it a request just sent): close_if_done() reads first;
// - a request whose records stall, or an answer the peer stops taking, is
//   dropped as ever, and the stop stays prompt: kStopPatience without
//   progress, kStopGrace in all; past the grace nothing more is read
//   (take_input()), so that a peer sending request after request cannot
//   hold a stopping process;
// - requests a peer sent without waiting, kept behind an answer, are
//   answered in order, one a turn, within that grace; nginx's record
//   follows the last of them.
void Loop::stop() {
  stopping_ = true;
  const Clock::time_point now = Clock::now();
  table_.stop(now);
  pending_.reset();
  grace_ends_ = now + kStopGrace;
  for (std::size_t i = 0; i < table_.size(); ++i) {
    if (kept(i).session.ready()) set_phase(kept(i), now);
    close_hint(kept(i));
  }
}

// After a stop, the last answer to nginx on a kept connection is followed,
// in the same write, by one more record: an empty GET_VALUES_RESULT, which
// nginx does not read. nginx keeps a connection for its next request only
// when the answer's END_REQUEST ends what it has read, so it lets this one
// go as it takes the answer. Without it nginx may read the answer just
// before the close reaches it, keep the connection and send its next
// request into the closed connection. Only nginx is sent it (its
// SERVER_SOFTWARE, Session::kept_by_nginx()): another server that keeps
// connections (Apache's mod_proxy_fcgi) would take the extra bytes as a
// connection still in use, or as the answer to its next request.
void Loop::close_hint(Kept& k) {
  if (!stopping_ || k.hinted || k.closing || !k.session.idle() || k.session.ready() || k.outbox.empty()) return;
  if (!k.session.kept_by_nginx()) return;
  std::string record;
  append_record(record, kGetValuesResult, 0, "");
  k.outbox.append(record);
  k.hinted = true;
}

// Idle and past its deadline: after a stop, its last answer is out (or it
// waited kStopIdle for one); before, ZORVAN_IDLE_TIMEOUT has passed. What
// has arrived is read first, and a request in it handled (whose answer
// then closes the connection in turn); only a connection with nothing on
// it is closed, here rather than at the end of the turn, so that the close
// follows the last answer at once.
void Loop::close_if_done(Kept& k, Clock::time_point now) {
  // Records the session kept after an answer are acted on in a later turn:
  // one request per connection a turn.
  while (!k.closed && k.phase == Phase::idle && table_.deadline(k) <= now && !k.session.ready()) {
    if (!take_input(k, now)) {
      k.closed = true;
      host::Connection gone(std::move(k.connection));
    }
  }
}

bool Loop::wait() {
  budget_.measure(table_);
  waiting_.resize(table_.size());
  bool due = false;  // a session keeps a whole record to act on: no waiting
  for (std::size_t i = 0; i < table_.size(); ++i) {
    Kept& k = kept(i);
    const bool writing = k.phase == Phase::writing;
    const bool resumes = resumes_now(k);
    due = due || resumes;
    waiting_[i] = {&k.connection, !writing && !resumes && budget_.may_read(k), writing};
  }
  const Clock::time_point now = Clock::now();
  // A full table where nobody gives way still takes the peers the
  // listener refuses off its queue (closed at once, in no connection's
  // place), and holds the first allowed one until a place frees.
  const bool refusing = !settings_.allowed_peers.empty() && !listener_.one_at_a_time();
  const bool listen = !stopping_ && !pending_ && (refusing || table_.can_take(now));
  // The heartbeat, once per turn: a turn handles at most one request per
  // connection, so a loop that handles requests beats as often as one that
  // waits.
  const Clock::time_point beat = operations_.loop_alive(now);
  return host::wait_for_events(listener_, listen, waiting_, due ? now : std::min(table_.next_deadline(now), beat));
}

bool Loop::resumes_now(const Kept& k) const noexcept {
  // After a stop the requests kept are answered in order, within the grace.
  return k.phase != Phase::writing && k.session.ready() && budget_.may_read(k) &&
         !(stopping_ && Clock::now() >= grace_ends_);
}

void Loop::write_ready(Clock::time_point now) {
  for (std::size_t i = 0; i < table_.size(); ++i) {
    if (waiting_[i].writable) send(kept(i), now);
  }
}

void Loop::read_ready(Clock::time_point now) {
  for (std::size_t i = 0; i < table_.size(); ++i) {
    Kept& k = kept(i);
    if (resumes_now(k) || (waiting_[i].readable && !k.session.ready() && budget_.may_read(k))) take_input(k, now);
  }
}

void Loop::send(Kept& k, Clock::time_point now) {
  if (k.closed) return;
  k.sink.moved = 0;
  try {
    if (k.outbox.flush(k.sink)) {
      k.closed = k.closing;
    }
  } catch (const std::exception&) {
    k.closed = true;  // the peer is gone, or the file behind the answer failed
  }
  if (k.sink.moved != 0) table_.bytes_taken(k, k.sink.moved, now);
  set_phase(k, now);
}

void Loop::set_phase(Kept& k, Clock::time_point now) {
  Phase phase = k.phase_now();
  // After a stop an idle connection closes once its answer is out; one that
  // keeps requests sent before it is not idle until they are answered.
  if (stopping_ && phase == Phase::idle && k.session.ready()) phase = Phase::params;
  table_.set_phase(k, phase, now);
  k.held = k.session.held();
  k.counted.answer_waits(k.phase == Phase::writing && !k.closed);
  k.counted.body_holds(k.session.held());
}

bool Loop::take_input(Kept& k, Clock::time_point now) {
  if (k.closed || (stopping_ && Clock::now() >= grace_ends_)) return false;
  // What a session kept after an answer is acted on before anything more
  // is read: a peer that sends without waiting meets a full socket.
  const bool resumed = k.session.ready();
  std::optional<std::size_t> got;
  if (!resumed) {
    got = k.connection.read_arrived({in_.get(), kInputBuffer});
    if (!got) return false;
    table_.byte_arrived(k, now);
  }
  const std::size_t held = k.session.held();
  try {
    if (resumed ? !k.session.resume() : *got == 0 || !k.session.feed({in_.get(), *got})) k.closing = true;
  } catch (const std::exception&) {
    k.closed = true;  // no memory for its request
    return true;
  }
  budget_.adjust(held, k.session.held());
  close_hint(k);
  // Handling a request takes time: its answer's patience starts after it.
  const Clock::time_point handled = Clock::now();
  table_.byte_arrived(k, handled);
  set_phase(k, handled);
  if (k.phase == Phase::writing) send(k, handled);
  return true;
}

void Loop::accept(Clock::time_point now) {
  // The peer check comes first: the listener closes a peer it refuses, and
  // no connection gives way for it.
  if (!pending_) pending_ = listener_.accept_waiting(settings_.allowed_peers);
  if (!pending_ || !table_.make_room(now)) return;
  std::optional<host::Connection> c = std::exchange(pending_, std::nullopt);
  auto& k = static_cast<Kept&>(
      table_.add(std::make_unique<Kept>(std::move(*c), operations_, make_module_, table_.limit()), now));
  // A server that opens a connection per request sends the request with
  // it: read it now rather than after another wait.
  take_input(k, now);
  if (k.closed || (k.closing && k.phase != Phase::writing)) table_.remove(table_.size() - 1);
}

}  // namespace fcgi
