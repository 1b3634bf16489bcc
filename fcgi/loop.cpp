// The serving loop's turn, and what it keeps of each connection.

#include "fcgi/loop.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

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
  table_.remove_if([](const Entry& e) { return static_cast<const Kept&>(e).closed; });
  table_.drop_expired(now);
  if ((incoming || pending_) && !stopping_) accept(now);
  return true;
}

Loop::Kept& Loop::kept(std::size_t i) const noexcept { return static_cast<Kept&>(table_[i]); }

void Loop::stop() {
  stopping_ = true;
  const Clock::time_point now = Clock::now();
  table_.stop(now);
  pending_.reset();
  table_.remove_if([](const Entry& e) { return e.phase != Phase::writing; });
}

bool Loop::wait() {
  budget_.measure(table_);
  waiting_.resize(table_.size());
  for (std::size_t i = 0; i < table_.size(); ++i) {
    Kept& k = kept(i);
    const bool writing = k.phase == Phase::writing;
    waiting_[i] = {&k.connection, !writing && !stopping_ && budget_.may_read(k), writing};
  }
  const Clock::time_point now = Clock::now();
  // A full table where nobody gives way still takes the peers the
  // listener refuses off its queue (closed at once, in no connection's
  // place), and holds the first allowed one until a place frees.
  const bool refusing = !settings_.allowed_peers.empty() && !listener_.one_at_a_time();
  const bool listen = !stopping_ && !pending_ && (refusing || table_.can_take(now));
  return host::wait_for_events(listener_, listen, waiting_,
                               std::min(table_.next_deadline(now), operations_.loop_alive(now)));
}

void Loop::write_ready(Clock::time_point now) {
  for (std::size_t i = 0; i < table_.size(); ++i) {
    if (waiting_[i].writable) send(kept(i), now);
  }
}

void Loop::read_ready(Clock::time_point now) {
  for (std::size_t i = 0; i < table_.size(); ++i) {
    if (waiting_[i].readable && budget_.may_read(kept(i))) take_input(kept(i), now);
  }
}

void Loop::send(Kept& k, Clock::time_point now) {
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
  table_.set_phase(k, k.phase_now(), now);
  k.held = k.session.held();
  k.counted.answer_waits(k.phase == Phase::writing && !k.closed);
  k.counted.body_holds(k.session.held());
}

void Loop::take_input(Kept& k, Clock::time_point now) {
  std::optional<std::size_t> got = k.connection.read_arrived({in_.get(), kInputBuffer});
  if (!got) return;
  table_.byte_arrived(k, now);
  const std::size_t held = k.session.held();
  try {
    if (*got == 0 || !k.session.feed({in_.get(), *got})) k.closing = true;
  } catch (const std::exception&) {
    k.closed = true;  // no memory for its request
    return;
  }
  budget_.adjust(held, k.session.held());
  // Handling a request takes time: its answer's patience starts after it.
  const Clock::time_point handled = Clock::now();
  table_.byte_arrived(k, handled);
  set_phase(k, handled);
  if (k.phase == Phase::writing) send(k, handled);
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
