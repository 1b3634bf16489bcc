// The connections one process keeps, with the rules that close them: a
// deadline for each phase of a connection, and which one gives way when the
// table is full. Every rule takes the time as an argument, so that it can
// be checked without waiting.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "fcgi/settings.h"
#include "host/serving.h"

namespace fcgi {

using Clock = host::Clock;

// Where a connection stands.
enum class Phase {
  idle,     // no request (and no record) begun
  params,   // a request (or a record) begun, its PARAMS not all arrived
  body,     // PARAMS complete, the body arriving
  writing,  // an answer (or other records) waiting to go out
};

// How fast a writer's peer takes its answers is measured over this long.
inline constexpr std::chrono::seconds kRateWindow{10};
// An answer is measured once it has been waiting to go out this long: a
// peer is not judged by the moment its answer was handed to it.
inline constexpr std::chrono::seconds kRateGrace{1};

// The bytes a connection's peer took in each second of the last
// kRateWindow, in as many counters as the window has seconds: the oldest
// is reused as a new second begins.
class TakenWindow {
 public:
  void add(std::uint64_t bytes, Clock::time_point now) noexcept;
  // The bytes taken in the seconds of the window that ends at `now` (the
  // second `now` falls in and the ones before it).
  std::uint64_t sum(Clock::time_point now) const noexcept;

 private:
  static constexpr std::int64_t kSeconds = kRateWindow.count();
  // The counter of second `s` (a second since the clock's epoch).
  static std::size_t slot(std::int64_t s) noexcept {
    return static_cast<std::size_t>(((s % kSeconds) + kSeconds) % kSeconds);
  }
  std::array<std::uint64_t, kSeconds> per_second_{};
  std::int64_t newest_ = 0;  // the second of the last add
};

// What the table knows of one connection. The serving loop keeps its own
// things in a type derived from it.
struct Entry {
  virtual ~Entry() = default;
  Phase phase = Phase::idle;
  Clock::time_point accepted;       // when the connection was taken
  Clock::time_point last_byte;      // the last byte read from the peer (or the accept)
  Clock::time_point began;          // when the unfinished request began
  Clock::time_point writing_since;  // when what it writes now began to wait to go out
  Clock::time_point last_taken;     // the last time the peer took bytes of the answer
  TakenWindow taken;                // what the peer took in the last seconds
  std::size_t held = 0;             // the bytes its unfinished request holds (the body budget's)
};

class ConnectionTable {
 public:
  ConnectionTable(const Settings& settings, std::size_t limit) : settings_(settings), limit_(limit) {}

  std::size_t size() const noexcept { return entries_.size(); }
  std::size_t limit() const noexcept { return limit_; }
  Entry& operator[](std::size_t i) const noexcept { return *entries_[i]; }

  // Takes a new connection accepted at `now`; there must be room.
  Entry& add(std::unique_ptr<Entry> entry, Clock::time_point now);
  // Closes connection i now, or every one `closed` picks.
  void remove(std::size_t i) noexcept;
  template <class Closed>
  void remove_if(Closed closed) {
    std::erase_if(entries_, [&](const std::unique_ptr<Entry>& e) { return closed(*e); });
  }

  // What happened on a connection at `now`: a byte arrived, the peer took
  // `bytes` of its answer (some), or its phase is what it is now.
  void byte_arrived(Entry& e, Clock::time_point now) const noexcept { e.last_byte = now; }
  void bytes_taken(Entry& e, std::uint64_t bytes, Clock::time_point now) const noexcept {
    e.last_taken = now;
    e.taken.add(bytes, now);
  }
  void set_phase(Entry& e, Phase phase, Clock::time_point now) const noexcept;

  // A stop was requested at `now`: from then on each connection serves at
  // most the request it has begun or one that reaches it soon, and closes
  // right after that answer is out (deadline()).
  void stop(Clock::time_point now) noexcept { stopped_at_ = now; }

  // When connection `e` is closed unless something happens first: idle,
  // ZORVAN_IDLE_TIMEOUT after its last byte; PARAMS not complete,
  // ZORVAN_REQUEST_TIMEOUT after its request began (a total); a body
  // arriving, ZORVAN_REQUEST_TIMEOUT after its last byte; writing,
  // ZORVAN_WRITE_TIMEOUT after the peer last took bytes. After a stop,
  // sooner: idle, at once when an answer went out since the stop (its last
  // request is served), else kStopIdle after the stop; a request arriving
  // or an answer going out, kStopPatience without progress and kStopGrace
  // after the stop in all. An idle connection past its deadline is closed
  // by the serving loop only once it has read what arrived on it
  // (Loop::close_if_done()); drop_expired() closes it unread.
  Clock::time_point deadline(const Entry& e) const noexcept;
  // The earliest deadline of all (a day from `now` when there is none);
  // when the table is full and nobody gives way, at most a second from
  // `now`, when a writer may have come to crawl.
  Clock::time_point next_deadline(Clock::time_point now) const noexcept;
  // Closes every connection past its deadline at `now`.
  void drop_expired(Clock::time_point now) noexcept;

  // Whether a new connection can be taken at `now`: the table has room,
  // or a connection could give way.
  bool can_take(Clock::time_point now) const noexcept {
    return entries_.size() < limit_ || gives_way(now).has_value();
  }
  // Makes room for a new connection at `now` when the table is full: the
  // idle connection idle the longest gives way; when none is idle, the
  // writer that crawls the slowest (crawls()); when none crawls, the one
  // whose unfinished request began the longest ago. A writer that does not
  // crawl never gives way. In a table of one, none gives way. Answers
  // whether there is room.
  bool make_room(Clock::time_point now) noexcept;
  // The connection that would give way at `now`, if any.
  std::optional<std::size_t> gives_way(Clock::time_point now) const noexcept;

  // How fast the peer of writer `e` takes its answers at `now`, in bytes a
  // second, when it crawls: its answer has waited kRateGrace and its peer
  // took less than ZORVAN_MIN_SEND_RATE a second over the last kRateWindow
  // (since the connection was taken, when that is shorter). Nothing for a
  // connection that is not writing, a writer that does not crawl, or when
  // ZORVAN_MIN_SEND_RATE is 0.
  std::optional<std::uint64_t> crawls(const Entry& e, Clock::time_point now) const noexcept;

 private:
  const Settings& settings_;
  std::size_t limit_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::optional<Clock::time_point> stopped_at_;
};

// After a stop request, an answer in flight, or a request still arriving,
// is cut off this long after the stop, however it progresses, so that the
// process ends promptly.
inline constexpr std::chrono::milliseconds kStopGrace{5'000};

// After a stop request, how long a kept connection with nothing on it stays
// open for a last request. A server that keeps connections (nginx's
// upstream keepalive) may have picked it for its next request already:
// closed at once, that request would meet a closed connection (or, sent
// just before, be reset with the close) and fail, and a server does not
// send a POST again. A request that comes is answered, and the connection
// closed right after.
inline constexpr std::chrono::milliseconds kStopIdle{1'000};

// The files a serving process may need open beside its connections: the
// listener, the standard streams, the files of the request being handled,
// and a few more.
inline constexpr std::uint64_t kFilesBesideConnections = 32;
// The files one kept connection may hold open: its socket, and the file
// its answer is sent from.
inline constexpr std::uint64_t kFilesPerConnection = 2;

// The connection limit of a process that may have `open_files` files open
// (the open-files limit): ZORVAN_MAX_CONNECTIONS when it fits, its default
// lowered to what fits otherwise (`lowered` says so). Throws base::Error
// when the limit the operator set does not fit, or when not even one
// connection fits.
struct ConnectionLimit {
  std::size_t connections = 0;
  bool lowered = false;
};
ConnectionLimit fit_connections(const Settings& settings, std::uint64_t open_files);

}  // namespace fcgi
