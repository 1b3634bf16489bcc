// Stand-ins for the process environment, standard input and standard output
// of a CGI run, so that a request can be served inside the test process.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cgi/request.h"
#include "cgi/response.h"
#include "test_support.h"

namespace test {

// The environment of a request: only the variables given are set (an empty
// value is set and empty).
class FakeEnvironment final : public cgi::Environment {
 public:
  FakeEnvironment() = default;
  FakeEnvironment(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}
  explicit FakeEnvironment(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}

  std::string_view get(std::string_view name) const override {
    auto it = vars_.find(std::string(name));
    return it == vars_.end() ? std::string_view() : std::string_view(it->second);
  }

  std::string describe() const {
    std::string out;
    for (const auto& [name, value] : vars_) out += name + "=" + visible(value) + " ";
    return out;
  }

 private:
  std::map<std::string, std::string> vars_;
};

// Standard input that delivers its pieces one per read, each cut to what
// the read asks for and to `max_piece` bytes. An empty piece is one read
// that returns nothing (the input seems to end) with more to come after it.
// Once all pieces are gone every read returns nothing.
class FakeInput final : public cgi::Input {
 public:
  FakeInput() = default;
  explicit FakeInput(std::vector<std::string> pieces, std::size_t max_piece = SIZE_MAX)
      : pieces_(pieces.begin(), pieces.end()), max_piece_(max_piece) {}

  std::size_t read(std::span<char> buffer) override {
    ++reads_;
    largest_request_ = std::max(largest_request_, buffer.size());
    if (pieces_.empty()) return 0;
    std::string& front = pieces_.front();
    if (front.empty()) {
      pieces_.pop_front();
      return 0;
    }
    std::size_t n = std::min({buffer.size(), front.size(), max_piece_});
    std::memcpy(buffer.data(), front.data(), n);
    front.erase(0, n);
    if (front.empty()) pieces_.pop_front();
    return n;
  }

  bool server_gave_up() override {
    ++gave_up_questions_;
    return server_gave_up_;
  }
  // What server_gave_up() answers from now on, and how often it was asked.
  void set_server_gave_up(bool gave_up) { server_gave_up_ = gave_up; }
  int gave_up_questions() const { return gave_up_questions_; }

  int reads() const { return reads_; }
  std::size_t largest_request() const { return largest_request_; }
  std::string left() const {
    std::string all;
    for (const std::string& p : pieces_) all += p;
    return all;
  }

 private:
  std::deque<std::string> pieces_;
  std::size_t max_piece_ = SIZE_MAX;
  int reads_ = 0;
  std::size_t largest_request_ = 0;
  bool server_gave_up_ = false;
  int gave_up_questions_ = 0;
};

// Standard output that keeps every byte written to it, and the failure log
// lines apart from them.
class FakeOutput final : public cgi::Output {
 public:
  void write(std::string_view bytes) override { bytes_ += bytes; }
  void log_line(std::string_view line) noexcept override { logged_ += line; }
  const std::string& bytes() const { return bytes_; }
  const std::string& logged() const { return logged_; }

 private:
  std::string bytes_;
  std::string logged_;
};

}  // namespace test
