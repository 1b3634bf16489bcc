// Answers on their way out: what waits to be written to one connection
// (records, and the content of an answer read on as the peer takes it), and
// the output a request's frame writes its answer to, as STDOUT records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cgi/response.h"
#include "host/host.h"

namespace fcgi {

// Where the bytes go: what a connection takes now, without waiting.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes what it takes of `bytes` and returns how many (0: none for
  // now). Throws WriteError when the peer is gone.
  virtual std::size_t write_some(std::string_view bytes) = 0;
  // Moves what it takes of bytes [offset, offset + length) of `file`:
  // nothing when none for now, 0 when the file ends before `offset`.
  // Throws WriteError and ReadError.
  virtual std::optional<std::uint64_t> send_file_some(const host::InputFile& file, std::uint64_t offset,
                                                      std::uint64_t length) = 0;
};

// What waits to be written to one connection, in order: bytes, then, while
// an answer's content is sent, its pieces as STDOUT records (a file range
// moved by the host, record by record; text refilled from the file), then
// what was appended after it. Holds the content, and so its file and the
// file's lock, until the content is out or the outbox is dropped.
class Outbox {
 public:
  // Appends bytes after everything before them. Throws std::bad_alloc.
  void append(std::string_view bytes);
  // Sends `content` as STDOUT records of request `request_id`, after
  // everything before it. One content at a time: the outbox holds one
  // answer, and the next request's is made only once it is out (Session).
  void send_content(std::uint16_t request_id, std::unique_ptr<cgi::Content> content);

  // Whether nothing waits.
  bool empty() const noexcept { return at_ == out_.size() && !content_ && file_left_ == 0 && record_left_ == 0; }

  // Writes what `sink` takes now; answers whether everything is out.
  // Throws what the sink throws, WriteError when a record's file bytes
  // cannot follow its header (the file has become shorter: the stream
  // cannot go on), ReadError, and std::bad_alloc.
  bool flush(Sink& sink);

 private:
  void append_stdout(std::string_view bytes);
  bool next_piece();

  std::string out_;       // bytes to write, from at_ on
  std::size_t at_ = 0;
  std::string after_;     // bytes appended while a content is sent
  std::unique_ptr<cgi::Content> content_;
  std::uint16_t request_id_ = 0;
  // The file range of the content's current piece: what is left of the
  // record being sent, and of the piece after it.
  const host::InputFile* file_ = nullptr;
  std::uint64_t file_offset_ = 0;
  std::uint64_t file_left_ = 0;
  std::uint64_t record_left_ = 0;
  unsigned char padding_ = 0;
};

// A request's answer as STDOUT records of at most kMaxContent bytes, into
// an outbox. A full record goes in when the next begins; the last one, the
// empty one that ends the stream and END_REQUEST go in together in
// finish(), so that a small answer leaves in one write. A large content
// goes to the outbox whole, to be read on as the peer takes it.
class RecordOutput final : public cgi::Output {
 public:
  RecordOutput(Outbox& outbox, std::uint16_t request_id);

  void write(std::string_view bytes) override;
  void write_content(std::unique_ptr<cgi::Content> content) override;
  // A failure log line as an FCGI_STDERR record, among the STDOUT records
  // in the order written; the server puts it in its error log.
  void log_line(std::string_view line) noexcept override;

  // Ends the answer: the last STDOUT record, the empty one, and END_REQUEST.
  void finish();

  // Whether the failure log has a line for the request.
  bool logged() const noexcept { return logged_; }

 private:
  void open_record();
  void close_record();
  void hand_over();

  Outbox& outbox_;
  std::uint16_t request_id_;
  std::string out_;
  std::size_t record_ = 0;
  bool logged_ = false;
};

}  // namespace fcgi
