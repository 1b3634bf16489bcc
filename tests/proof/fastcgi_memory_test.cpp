// The memory of the FastCGI mode follows its body budget, not its peers:
// many connections at once send bodies, and others send STDIN before their
// PARAMS end, far more in all than the budget; the program's peak memory
// stays within the budget plus the largest body plus a little per
// connection, and every request that arrives whole is answered.

#include <gtest/gtest.h>
#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/blackbox/answers.h"
#include "tests/proof/proof.h"
#include "tests/support/sockets.h"

namespace proof {
namespace {

using namespace std::chrono_literals;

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
  int listener = listen_on(address);
  std::vector<std::string> env = {"ZORVAN_DRIVES=" + scratch.path() + "/drives", "ZORVAN_BODY_BUDGET=8M"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  launch::Process served({.argv = {program()},
                          .env = without_quarantine(env),
                          .in = launch::from_descriptor(listener),
                          .out = launch::inherited(),
                          .err = launch::inherited()});
  ::close(listener);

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

}  // namespace
}  // namespace proof
