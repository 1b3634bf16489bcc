// The serving loop: waits on the listener and on every kept connection at
// once, reads what arrives into each connection's session, handles a
// request from whichever completes one (one at a time), writes each answer
// as its peer takes it, and closes connections by the table's rules. The
// program runs it through run(); a test or a fuzz target turns it one turn
// at a time, on a connection of its own (host::connection_pair()).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "cgi/application.h"
#include "fcgi/body_budget.h"
#include "fcgi/connection_table.h"
#include "fcgi/operations.h"
#include "fcgi/settings.h"
#include "host/serving.h"

namespace fcgi {

class Loop {
 public:
  // Serves the connections `listener` hands over, each request with a
  // fresh web module from `make_module`, under `settings`, and tells
  // `operations` what happens. Every argument must outlive the loop.
  // Throws std::bad_alloc.
  Loop(const Settings& settings, Operations& operations, const cgi::ModuleFactory& make_module,
       host::Listener& listener);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Serves until a stop is requested and every connection has served its
  // last request (or been cut off), or the listener is gone. Throws
  // std::bad_alloc.
  void run();

  // One turn: waits until the listener or a connection has something for
  // the loop (or the table's next deadline), writes to every connection
  // that can take bytes, reads from every one that has input, closes what
  // the table's rules close, and takes one new connection. Answers whether
  // the loop goes on: false, without waiting, once the listener is gone,
  // or after a stop once every connection is closed. A stop requested of
  // the process (host::stop_requested()) stops the loop at the start of a
  // turn. Throws std::bad_alloc.
  bool turn();

  // What a stop request (SIGTERM) does to the loop, from now on: no
  // connection is taken any more, and each kept one serves at most one
  // more request, the one it has begun or one that reaches it within
  // kStopIdle, and is closed right after that answer, never with a request
  // unread; a request that stalls, or an answer the peer stops taking, is
  // dropped (kStopPatience without progress, kStopGrace in all). The loop
  // calls it itself; a test calls it to stop the loop without a signal.
  // Throws std::bad_alloc.
  void stop();

  // The connections kept now, where each stands.
  const ConnectionTable& table() const noexcept { return table_; }

 private:
  struct Kept;

  Kept& kept(std::size_t i) const noexcept;

  // After a stop, puts the record that tells nginx a connection ends (see
  // loop.cpp) after the last answer on `k`, once that answer is whole in
  // its outbox and only when nginx sent the request.
  void close_hint(Kept& k);

  // Closes `k` when it is idle and past its deadline (after a stop, at once
  // once its last answer is out), unless something has arrived on it: that
  // is read first, and a request in it handled.
  void close_if_done(Kept& k, Clock::time_point now);

  // Waits for what each connection wants: to write while its outbox holds
  // bytes, to read otherwise (unless the body budget holds it back, or its
  // session keeps a whole record to act on: then the loop does not wait).
  bool wait();

  // Whether the session of `k` acts on the records it kept, this turn:
  // its last answer is out, and the body budget lets it go on.
  bool resumes_now(const Kept& k) const noexcept;

  // Writes to every connection that can take bytes.
  void write_ready(Clock::time_point now);

  // Reads from every connection that has input, as long as the body
  // budget lets it, or resumes its session: at most one request per
  // connection per turn.
  void read_ready(Clock::time_point now);

  // Writes what the peer of `k` takes now; closes it when it is done with
  // (a last answer out) or broken.
  // Only bytes the peer took give the answer more time: a connection that
  // is woken and takes nothing is ended by its write deadline.
  void send(Kept& k, Clock::time_point now);

  // The phase `k` is in now, what it holds, and what the figures count of
  // it.
  void set_phase(Kept& k, Clock::time_point now);

  // Feeds what has arrived on `k` to its session (or, when the session
  // kept whole records after its last answer, has it act on those first,
  // reading nothing), then sends what that produced (an answer, most often
  // whole at once). Answers whether anything was acted on (bytes, the end
  // of the connection, or records kept); past the grace after a stop,
  // nothing is.
  bool take_input(Kept& k, Clock::time_point now);

  // A new connection, once the listener has let its peer in; at the limit
  // (ZORVAN_MAX_CONNECTIONS, or one for a listener that hands over one at
  // a time) it takes the place of the one that gives way, and waits in
  // `pending_` while none does. One per wake-up: the other processes on the listener take
  // their share of a burst (a server filling its pool of kept
  // connections), rather than the first awake taking them all.
  void accept(Clock::time_point now);

  const Settings& settings_;
  Operations& operations_;
  const cgi::ModuleFactory& make_module_;
  host::Listener& listener_;
  ConnectionTable table_;
  BodyBudget budget_;
  std::vector<host::Waiting> waiting_;
  std::unique_ptr<char[]> in_;
  std::optional<host::Connection> pending_;  // accepted, waiting for a place
  bool stopping_ = false;
  Clock::time_point grace_ends_;  // after a stop: kStopGrace after it
};

}  // namespace fcgi
