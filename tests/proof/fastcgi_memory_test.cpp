// The memory of the FastCGI mode follows its body budget, not its peers:
// many connections at once send bodies, and others send STDIN before their
// PARAMS end, far more in all than the budget; the program's peak memory
// stays within the budget plus the largest body plus a little per
// connection, and every request that arrives whole is answered. Peers that
// send request after request without waiting for the answers hold one
// answer each, get every answer whole and in order, and leave room for a
// new client.

#include <gtest/gtest.h>
#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/blackbox/answers.h"
#include "tests/proof/proof.h"
#include "tests/support/sockets.h"

namespace proof {
namespace {

using namespace std::chrono_literals;

// The program serving on `address` (a listener it is handed), its drives in
// `scratch`, with the body budget `budget`.
launch::Process serve_on(const std::string& address, const ScratchDir& scratch, const std::string& budget) {
  int listener = fcgi_test::listen_on(address);
  std::vector<std::string> env = {"ZORVAN_DRIVES=" + scratch.path() + "/drives", "ZORVAN_BODY_BUDGET=" + budget};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  launch::Process served({.argv = {program()},
                          .env = without_quarantine(env),
                          .in = launch::from_descriptor(listener),
                          .out = launch::inherited(),
                          .err = launch::inherited()});
  ::close(listener);
  return served;
}

// One peer: the bytes it sends, as fast as the program takes them.
struct Peer {
  int fd = -1;
  std::string bytes;
  std::size_t at = 0;
};

fcgi_test::Vars setmemo_vars(std::size_t length) {
  return {{"SERVER_PROTOCOL", "HTTP/1.1"}, {"REQUEST_METHOD", "POST"}, {"PATH_INFO", "/setmemo"},
          {"CONTENT_LENGTH", std::to_string(length)}};
}

TEST(FastCgiMemory, bodies_from_many_peers_are_held_within_the_budget_and_all_answered) {
  using namespace fcgi_test;
  ScratchDir scratch;
  const std::string memos = scratch.path() + "/drives/c/Memos";
  std::filesystem::create_directories(memos);
  const std::string address = "unix:" + scratch.path() + "/listener";
  launch::Process served = serve_on(address, scratch, "8M");

  // 48 bodies of 2 MB (an ignored field, then the memo's fields) and 32
  // requests with 900 KB of STDIN before their PARAMS end: 128 MB in all.
  constexpr int kBodies = 48;
  constexpr int kEarly = 32;
  constexpr std::size_t kBody = 2 << 20;
  const std::string junk(900 << 10, 'j');
  std::vector<Peer> peers;
  for (int i = 0; i < kBodies + kEarly; ++i) {
    std::string fields = "path=C%3A%5CMemos&cnpj=" + std::to_string(1000 + i) + "&memo=m" + std::to_string(i);
    Peer p;
    if (i < kBodies) {
      std::string body = "pad=" + std::string(kBody - fields.size() - 5, 'p') + "&" + fields;
      p.bytes = request(1, setmemo_vars(body.size()), body);
    } else {
      // STDIN first, the end of PARAMS after it: the length is not known
      // while it arrives, so all of it is held.
      std::string params = pairs(setmemo_vars(fields.size()));
      p.bytes = begin_request(1) + record(PARAMS, 1, params);
      std::string early = fields + junk;
      for (std::size_t at = 0; at < early.size(); at += 65528) {
        p.bytes += record(STDIN, 1, std::string_view(early).substr(at, 65528));
      }
      p.bytes += record(PARAMS, 1, "") + record(STDIN, 1, "");
    }
    p.fd = connect_to(address);
    ::fcntl(p.fd, F_SETFL, ::fcntl(p.fd, F_GETFL) | O_NONBLOCK);
    peers.push_back(std::move(p));
  }
  // Every peer sends as fast as the program reads, all at once.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    std::vector<pollfd> fds;
    for (const Peer& p : peers) fds.push_back({p.at < p.bytes.size() ? p.fd : -1, POLLOUT, 0});
    if (std::all_of(peers.begin(), peers.end(), [](const Peer& p) { return p.at == p.bytes.size(); })) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the program stopped taking bodies";
    ::poll(fds.data(), fds.size(), 1000);
    for (std::size_t i = 0; i < peers.size(); ++i) {
      Peer& p = peers[i];
      if (fds[i].revents == 0) continue;
      ssize_t n = ::send(p.fd, p.bytes.data() + p.at, std::min<std::size_t>(p.bytes.size() - p.at, 1 << 16), MSG_NOSIGNAL);
      if (n > 0) p.at += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) p.at = p.bytes.size();  // closed: its answer says why
    }
  }
  int answered = 0;
  for (Peer& p : peers) {
    ::fcntl(p.fd, F_SETFL, ::fcntl(p.fd, F_GETFL) & ~O_NONBLOCK);
    Reply r = receive(p.fd, 30s);
    if (stdout_of(parse(r.bytes), 1).find(answers::kSaved) != std::string::npos) ++answered;
    ::close(p.fd);
  }
  EXPECT_EQ(answered, kBodies + kEarly) << "complete requests went unanswered";
  // The budget, the largest body about three times over while it is split
  // into fields and handled, and a little for each connection.
  const long peak = served.peak_kib();
  EXPECT_LT(peak, kGrowthFactor * (8 + 3 * 2 + 16) * 1024) << "peak memory " << peak << " KiB";
  served.stop(std::chrono::seconds(30));
}

fcgi_test::Vars getmemo_vars(std::size_t length) {
  return {{"SERVER_PROTOCOL", "HTTP/1.1"}, {"REQUEST_METHOD", "POST"}, {"PATH_INFO", "/getmemo"},
          {"CONTENT_LENGTH", std::to_string(length)}};
}

// One peer that pipelines: all its requests sent as fast as the program
// takes them, its answers read as they come and checked one by one.
struct Pipeliner {
  int fd = -1;
  std::string bytes;
  std::size_t at = 0;
  fcgi_test::Reader reader;
  unsigned next_id = 1;  // the answer expected next
  std::string stdout_so_far;
  std::string fault;  // the first answer that was wrong
};

TEST(FastCgiMemory, pipelining_peers_hold_one_answer_each_and_a_new_client_is_answered_promptly) {
  using namespace fcgi_test;
  ScratchDir scratch;
  const std::string memos = scratch.path() + "/drives/c/Memos";
  std::filesystem::create_directories(memos);
  // A memo of 16 KB: read whole into its answer, the most a small answer
  // costs.
  std::string text;
  for (int i = 0; text.size() < (16 << 10); ++i) text += "memo line " + std::to_string(i) + "\r\n";
  std::ofstream(memos + "/11.rtf", std::ios::binary) << text;
  const std::string want = answers::ok(text);
  const std::string body = "path=C%3A%5CMemos&cnpj=11";

  const std::string address = "unix:" + scratch.path() + "/listener";
  launch::Process served = serve_on(address, scratch, "1M");

  // 16 peers, each with 800 getmemos (about 150 KB of requests, more than
  // the program reads at once): 200 MB of answers in all.
  constexpr int kPeers = 16;
  constexpr unsigned kRequests = 800;
  std::vector<Pipeliner> peers(kPeers);
  for (Pipeliner& p : peers) {
    for (unsigned id = 1; id <= kRequests; ++id) p.bytes += request(id, getmemo_vars(body.size()), body, KEEP_CONN);
    p.fd = connect_to(address);
    ::fcntl(p.fd, F_SETFL, ::fcntl(p.fd, F_GETFL) | O_NONBLOCK);
  }

  // A new client, once the peers have sent their first requests: one
  // getmemo on a connection of its own, answered within a functional
  // bound (it takes about a millisecond alone).
  std::thread newcomer;
  std::chrono::steady_clock::duration waited{};
  std::string newcomer_answer;
  auto ask = [&] {
    const auto start = std::chrono::steady_clock::now();
    int fd = connect_to(address);
    send_all(fd, request(1, getmemo_vars(body.size()), body));
    Reply r = receive(fd, 60s);
    waited = std::chrono::steady_clock::now() - start;
    newcomer_answer = stdout_of(parse(r.bytes), 1);
    ::close(fd);
  };

  const auto deadline = std::chrono::steady_clock::now() + 120s;
  char buffer[1 << 16];
  for (;;) {
    if (std::all_of(peers.begin(), peers.end(), [](const Pipeliner& p) { return p.next_id > kRequests || p.fd < 0; })) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the program stopped answering";
      break;
    }
    if (!newcomer.joinable() &&
        std::all_of(peers.begin(), peers.end(), [](const Pipeliner& p) { return p.at >= (64u << 10); })) {
      newcomer = std::thread(ask);
    }
    std::vector<pollfd> fds;
    for (const Pipeliner& p : peers) {
      fds.push_back({p.fd, static_cast<short>(POLLIN | (p.at < p.bytes.size() ? POLLOUT : 0)), 0});
    }
    ::poll(fds.data(), fds.size(), 1000);
    for (std::size_t i = 0; i < peers.size(); ++i) {
      Pipeliner& p = peers[i];
      if (p.fd < 0 || fds[i].revents == 0) continue;
      if ((fds[i].revents & POLLOUT) != 0) {
        ssize_t n = ::send(p.fd, p.bytes.data() + p.at, std::min<std::size_t>(p.bytes.size() - p.at, 1 << 16), MSG_NOSIGNAL);
        if (n > 0) p.at += static_cast<std::size_t>(n);
      }
      ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        if (p.fault.empty()) p.fault = "closed before answer " + std::to_string(p.next_id);
        ::close(p.fd);
        p.fd = -1;
        continue;
      }
      if (n < 0) continue;
      p.reader.take(
          std::string_view(buffer, static_cast<std::size_t>(n)),
          [&](const Header& h, std::string_view piece) {
            if (h.type == STDOUT && h.id == p.next_id) p.stdout_so_far += piece;
          },
          [&](const Header& h) {
            if (!p.fault.empty()) return;
            if (h.id != p.next_id) {
              p.fault = "a record of request " + std::to_string(h.id) + " during answer " + std::to_string(p.next_id);
            } else if (h.type == END_REQUEST) {
              if (p.stdout_so_far != want) p.fault = "answer " + std::to_string(p.next_id) + " not the memo";
              p.stdout_so_far.clear();
              ++p.next_id;
            }
          });
    }
  }
  if (newcomer.joinable()) newcomer.join();
  for (Pipeliner& p : peers) {
    EXPECT_EQ(p.fault, "") << "peer " << (&p - peers.data());
    if (p.fd >= 0) ::close(p.fd);
  }
  const long peak = served.peak_kib();
  const auto waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
  std::cout << "pipelining: peak memory " << peak << " KiB, a new client waited " << waited_ms << " ms\n";
  EXPECT_TRUE(newcomer_answer == want) << "the new client's answer";
  // A functional bound, far above the millisecond it takes: not a speed
  // goal, a client never shut out.
  EXPECT_LT(waited_ms, 2000) << "the new client waited";
  // The budget, one answer and one read of requests for each connection,
  // and the program itself.
  EXPECT_LT(peak, kGrowthFactor * (1 + 8) * 1024 + kPeers * 256 + kProgramKib) << "peak memory " << peak << " KiB";
  served.stop(std::chrono::seconds(30));
}

}  // namespace
}  // namespace proof
