// A growable byte buffer for request bodies. It grows with realloc(), which
// on large blocks moves pages instead of copying them, so that a body of any
// size costs about its own size in memory while it is read.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace cgi {

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::string_view text) { append(text); }
  Bytes(Bytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  Bytes& operator=(Bytes&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes() { std::free(data_); }

  char* data() noexcept { return data_; }
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::string_view view() const noexcept { return {data_, size_}; }

  // Room for at least `extra` more bytes after size(). Throws std::bad_alloc.
  char* reserve_more(std::size_t extra) {
    if (capacity_ - size_ < extra) {
      std::size_t wanted = size_ + extra;
      std::size_t grown = capacity_ < 4096 ? 4096 : capacity_ * 2;
      if (grown < wanted) grown = wanted;
      void* p = std::realloc(data_, grown);
      if (p == nullptr) throw std::bad_alloc();
      data_ = static_cast<char*>(p);
      capacity_ = grown;
    }
    return data_ + size_;
  }
  std::size_t spare() const noexcept { return capacity_ - size_; }
  void grow_by(std::size_t n) noexcept { size_ += n; }
  void append(std::string_view text) {
    if (text.empty()) return;
    std::char_traits<char>::copy(reserve_more(text.size()), text.data(), text.size());
    size_ += text.size();
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace cgi
