// The serving loop: waits on the listener and on every kept connection at
// once, reads what arrives into each connection's session, handles a
// request from whichever completes one (one at a time), writes each answer
// as its peer takes it, and closes connections by the table's rules.

#include "fcgi/server.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "cgi/failure_log.h"
#include "fcgi/body_budget.h"
#include "fcgi/connection_table.h"
#include "fcgi/operations.h"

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

// One kept connection. Not movable: its sink and its session refer to its
// connection and its outbox.
struct Kept final : Entry {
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

class Loop {
 public:
  Loop(const Settings& settings, Operations& operations, const cgi::ModuleFactory& make_module,
       host::Listener& listener)
      : settings_(settings),
        operations_(operations),
        make_module_(make_module),
        listener_(listener),
        table_(settings, listener.one_at_a_time() ? 1 : kMaxConnections),
        budget_(settings.body_budget),
        in_(std::make_unique_for_overwrite<char[]>(kInputBuffer)) {}

  // Serves until a stop is requested and the answers in flight are out (or
  // cut off), or the listener is gone.
  void run() {
    while (!listener_.gone()) {
      if (host::stop_requested() && !stopping_) stop();
      if (stopping_ && table_.size() == 0) return;
      const bool incoming = wait();
      const Clock::time_point now = Clock::now();
      write_ready(now);
      read_ready(now);
      table_.remove_if([](const Entry& e) { return static_cast<const Kept&>(e).closed; });
      table_.drop_expired(now);
      if (incoming && !stopping_) accept(now);
    }
  }

 private:
  Kept& kept(std::size_t i) const noexcept { return static_cast<Kept&>(table_[i]); }

  // After a stop: no request not yet handled is handled, no connection is
  // taken; answers in flight get a short while to go out.
  void stop() {
    stopping_ = true;
    const Clock::time_point now = Clock::now();
    table_.stop(now);
    table_.remove_if([](const Entry& e) { return e.phase != Phase::writing; });
  }

  // Waits for what each connection wants: to write while its outbox holds
  // bytes, to read otherwise (unless the body budget holds it back).
  bool wait() {
    budget_.measure(table_);
    waiting_.resize(table_.size());
    for (std::size_t i = 0; i < table_.size(); ++i) {
      Kept& k = kept(i);
      const bool writing = k.phase == Phase::writing;
      waiting_[i] = {&k.connection, !writing && !stopping_ && budget_.may_read(k), writing};
    }
    const bool listen = !stopping_ && table_.can_take();
    const Clock::time_point now = Clock::now();
    return host::wait_for_events(listener_, listen, waiting_,
                                 std::min(table_.next_deadline(now), operations_.loop_alive(now)));
  }

  // Writes to every connection that can take bytes.
  void write_ready(Clock::time_point now) {
    for (std::size_t i = 0; i < table_.size(); ++i) {
      if (waiting_[i].writable) send(kept(i), now);
    }
  }

  // Reads from every connection that has input, as long as the body
  // budget lets it.
  void read_ready(Clock::time_point now) {
    for (std::size_t i = 0; i < table_.size(); ++i) {
      if (waiting_[i].readable && budget_.may_read(kept(i))) take_input(kept(i), now);
    }
  }

  // Writes what the peer of `k` takes now; closes it when it is done with
  // (a last answer out) or broken.
  // Only bytes the peer took give the answer more time: a connection that
  // is woken and takes nothing is ended by its write deadline.
  void send(Kept& k, Clock::time_point now) {
    k.sink.moved = 0;
    try {
      if (k.outbox.flush(k.sink)) {
        k.closed = k.closing;
      }
    } catch (const std::exception&) {
      k.closed = true;  // the peer is gone, or the file behind the answer failed
    }
    if (k.sink.moved != 0) table_.bytes_taken(k, now);
    set_phase(k, now);
  }

  // The phase `k` is in now, what it holds, and what the figures count of
  // it.
  void set_phase(Kept& k, Clock::time_point now) {
    table_.set_phase(k, k.phase_now(), now);
    k.held = k.session.held();
    k.counted.answer_waits(k.phase == Phase::writing && !k.closed);
    k.counted.body_holds(k.session.held());
  }

  // Feeds what has arrived on `k` to its session, then sends what that
  // produced (an answer, most often whole at once).
  void take_input(Kept& k, Clock::time_point now) {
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

  // A new connection; at the limit it takes the place of the one that
  // gives way. One per wake-up: the other processes on the listener take
  // their share of a burst (a server filling its pool of kept
  // connections), rather than the first awake taking them all.
  void accept(Clock::time_point now) {
    if (!table_.make_room()) return;
    std::optional<host::Connection> c = listener_.accept_waiting(settings_.allowed_peers);
    if (!c) return;
    auto& k = static_cast<Kept&>(
        table_.add(std::make_unique<Kept>(std::move(*c), operations_, make_module_, table_.limit()), now));
    // A server that opens a connection per request sends the request with
    // it: read it now rather than after another wait.
    take_input(k, now);
    if (k.closed || (k.closing && k.phase != Phase::writing)) table_.remove(table_.size() - 1);
  }

  const Settings& settings_;
  Operations& operations_;
  const cgi::ModuleFactory& make_module_;
  host::Listener& listener_;
  ConnectionTable table_;
  BodyBudget budget_;
  std::vector<host::Waiting> waiting_;
  std::unique_ptr<char[]> in_;
  bool stopping_ = false;
};

// A channel of the tests' as the outbox's sink: it takes everything.
class ChannelSink final : public Sink {
 public:
  explicit ChannelSink(Channel& channel) : channel_(channel) {}
  std::size_t write_some(std::string_view bytes) override {
    channel_.write(bytes);
    return bytes.size();
  }
  std::optional<std::uint64_t> send_file_some(const host::InputFile& file, std::uint64_t offset,
                                              std::uint64_t length) override {
    return channel_.write_file(file, offset, length);
  }

 private:
  Channel& channel_;
};

}  // namespace

std::uint64_t Channel::write_file(const host::InputFile& file, std::uint64_t offset, std::uint64_t length) {
  return host::copy_range(file, offset, length, [this](std::string_view piece) { write(piece); });
}

void serve_connection(Channel& channel, Operations& operations, cgi::ModuleFactory make_module) noexcept {
  try {
    Outbox outbox;
    ChannelSink sink(channel);
    Session session(outbox, operations, make_module, 1);
    auto in = std::make_unique_for_overwrite<char[]>(kInputBuffer);
    for (;;) {
      std::size_t got = channel.read({in.get(), kInputBuffer}, session.idle());
      bool open = got != 0 && session.feed({in.get(), got});
      while (!outbox.flush(sink)) {
      }
      if (!open) return;
    }
  } catch (const std::exception&) {
    // A connection that cannot be written to, or a request that ran out of
    // memory outside the frame, ends here; the process serves the next.
  }
}

int run(const Settings& settings, const cgi::ModuleFactory& make_module, const cgi::StartUp& start_up) {
  std::optional<Operations> operations;
  try {
    host::start_serving();
    operations.emplace(settings, make_module);
  } catch (const std::exception& e) {
    cgi::report_start_up_failure(e);
    return 1;
  }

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

  // One serving process: out of memory for the loop itself ends it; the
  // server (or the pool's parent) starts another.
  auto serve = [&settings, &operations, &make_module]() -> int {
    try {
      host::Listener listener;
      Loop(settings, *operations, make_module, listener).run();
    } catch (const std::exception&) {
      return 1;
    }
    return 0;
  };
  if (settings.workers == 0) {
    operations->serving_alone_ready();
    int code = serve();
    operations->serving_alone_stopping();
    return code;
  }
  try {
    return host::run_workers(settings.workers, serve, &*operations);
  } catch (const std::exception& e) {
    cgi::report_start_up_failure(e);
    return 1;
  }
}

}  // namespace fcgi
