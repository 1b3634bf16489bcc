// The response of a run and the exact bytes it goes out as: the status and
// header block, then the content. Content is either a text or a stream whose
// length is known before it is written, so that a large file goes out
// without being held in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/host.h"

namespace cgi {

class Content;

// Where the answer goes: standard output in a CGI run. write() and flush()
// throw when the bytes cannot be delivered; flush() ends an answer.
// log_line() takes one line of the failure log (cgi/failure_log.h) to where
// the server keeps its error log, never into the answer; it never throws.
class Output {
 public:
  virtual ~Output() = default;
  virtual void write(std::string_view bytes) = 0;
  virtual void flush() {}
  virtual void log_line(std::string_view) noexcept {}

  // Writes bytes [offset, offset + length) of `file` as they stand now.
  // Returns the number written: fewer only when the file has become shorter
  // meanwhile. This one reads the file in pieces and write()s them; an
  // output that can have the host move the bytes without a copy does that
  // instead. Throws what write() throws, and ReadError.
  virtual std::uint64_t write_file(const host::InputFile& file, std::uint64_t offset, std::uint64_t length);

  // Sends `content`, piece by piece. This one writes it all now (write(),
  // write_file()); an output that sends as its peer takes the bytes keeps
  // the content, and with it the file it reads and its lock, until it is
  // sent. Throws what write() and the content throw.
  virtual void write_content(std::unique_ptr<Content> content);
};

// One piece of a content: bytes, or a range of an open file that the
// output may have the host move without a copy. Neither: the content ends.
struct Piece {
  std::string_view bytes;
  const host::InputFile* file = nullptr;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool ends() const noexcept { return file == nullptr && bytes.empty(); }
};

// Content produced while it is sent: size() bytes, taken a piece at a time
// with next(), so that an output can send it as fast as its peer reads.
class Content {
 public:
  virtual ~Content() = default;
  virtual std::uint64_t size() const = 0;
  // The next piece; what it refers to stays valid until the next call. A
  // file range may come out shorter than announced when the file has become
  // shorter. Throws ReadError when a file cannot be read.
  virtual Piece next() = 0;
};

// The header block of a response: "Status: <code> <reason>", Content-Type,
// Content-Length only when the content is not empty, the policy line that
// keeps browsers from running anything in the answer, and the bare
// "Content:" line, each ended by CR LF, then the empty line.
std::string header_block(int status, std::string_view reason, std::string_view content_type,
                         std::uint64_t content_length);

class Response {
 public:
  int status() const noexcept { return status_; }
  std::string_view reason() const noexcept { return reason_; }
  void set_status(int status, std::string reason) {
    status_ = status;
    reason_ = std::move(reason);
  }
  std::string_view content_type() const noexcept { return content_type_; }

  // Replaces the content; the content length becomes its size in bytes.
  void set_content(std::string text);
  void set_content(std::unique_ptr<Content> content);

  std::uint64_t content_length() const noexcept { return content_length_; }
  // The content as text; a streamed content is not held and reads empty.
  std::string_view text() const noexcept { return text_; }

  bool sent() const noexcept { return sent_; }

  // Writes the response to `out`: the header block unless `protocol` is
  // empty, then the content. Marks it sent. Throws what `out` and the
  // content throw; the response then counts as sent.
  void send(Output& out, std::string_view protocol);

 private:
  int status_ = 200;
  std::string reason_ = "OK";
  std::string content_type_ = "text/html";
  std::string text_;
  std::unique_ptr<Content> stream_;
  std::uint64_t content_length_ = 0;
  bool sent_ = false;
};

}  // namespace cgi
