// One connection served by the program's own serving loop (fcgi::Loop),
// through the same host code as a web server's connection: a connection
// made within the process (host::connection_pair()), its listener handing
// the program's end to the loop as a table of one, as IIS's named pipe is
// served. The test takes the web server's side in the same thread: it sends
// records in pieces, one piece per turn of the loop, and reads what comes
// back between turns, so that the same bytes always reach the loop in the
// same pieces. Used by the FastCGI unit tests and the FastCGI fuzz target.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "cgi/web_module.h"
#include "fcgi/loop.h"
#include "fcgi/operations.h"
#include "host/serving.h"

namespace test {

// The operators' side the served connections report to, one for the whole
// run (its figures live in memory that is never given back).
inline fcgi::Operations& loop_operations() {
  static fcgi::Operations operations(fcgi::Settings(), [] { return std::make_unique<cgi::WebModule>(); });
  return operations;
}

class ServedConnection {
 public:
  // The loop serves each request with a fresh module from `make_module`,
  // under `settings`, reporting to `operations`.
  explicit ServedConnection(cgi::ModuleFactory make_module, fcgi::Settings settings = fcgi::Settings(),
                            fcgi::Operations& operations = loop_operations())
      : ServedConnection(host::connection_pair(), std::move(make_module), std::move(settings), operations) {}

  // Sends `bytes` in pieces of at most `piece` bytes, one piece per turn of
  // the loop, reading what comes back meanwhile. Once the loop has closed
  // the connection, the rest is not sent.
  void send(std::string_view bytes, std::size_t piece = SIZE_MAX) {
    while (!bytes.empty() && writable_) {
      try {
        bytes.remove_prefix(peer_->write_some(bytes.substr(0, piece)));
      } catch (const base::WriteError&) {
        writable_ = false;  // the loop has closed the connection
      }
      turn();
    }
  }

  // Sends `bytes` (no more than the connection buffers) without turning the
  // loop.
  void post(std::string_view bytes) {
    while (!bytes.empty()) bytes.remove_prefix(peer_->write_some(bytes));
  }

  // Stops the loop as SIGTERM stops it, between two turns.
  void stop() { loop_.stop(); }

  // The web server goes away: its end is closed, unread.
  void hang_up() {
    peer_.reset();
    writable_ = readable_ = false;
  }

  // Ends what the web server sends, turns the loop until it has closed the
  // connection, and answers everything it wrote.
  std::string finish() {
    if (writable_) peer_->end_writing();
    writable_ = false;
    while (going_) turn();
    while (readable_) {
      host::Waiting peer{&*peer_, true, false};
      // What a closed connection wrote is there at once; the deadline only
      // keeps a failing test from hanging.
      host::wait_for_events(listener_, false, {&peer, 1}, host::Clock::now() + std::chrono::seconds(10));
      if (!receive()) break;
    }
    return received_;
  }

  // Turns the loop once, and takes what it wrote.
  void turn() {
    if (going_) going_ = loop_.turn();
    receive();
  }

  // Everything the loop wrote so far.
  const std::string& received() const { return received_; }
  const fcgi::Loop& loop() const { return loop_; }

 private:
  ServedConnection(host::ConnectionPair pair, cgi::ModuleFactory make_module, fcgi::Settings settings,
                   fcgi::Operations& operations)
      : make_module_(std::move(make_module)),
        settings_(std::move(settings)),
        listener_(std::move(pair.listener)),
        peer_(std::move(pair.peer)),
        loop_(settings_, operations, make_module_, listener_) {}

  // Takes what has arrived; false when nothing has.
  bool receive() {
    bool any = false;
    char buffer[1 << 16];
    while (readable_) {
      std::optional<std::size_t> n = peer_->read_arrived(buffer);
      if (!n) break;
      any = true;
      if (*n == 0) {
        readable_ = false;
      } else {
        received_.append(buffer, *n);
      }
    }
    return any;
  }

  cgi::ModuleFactory make_module_;
  fcgi::Settings settings_;
  host::Listener listener_;
  std::optional<host::Connection> peer_;
  fcgi::Loop loop_;
  std::string received_;
  bool writable_ = true;
  bool readable_ = true;
  bool going_ = true;
};

}  // namespace test
