// Answers on their way out: records framed, contents read on as the peer
// takes them.

#include "fcgi/answer.h"

#include <algorithm>

#include "base/error.h"
#include "fcgi/records.h"

namespace fcgi {

namespace {

// File bytes go out in records of 65528 bytes, the largest multiple of
// eight a record holds: such a record needs no padding.
constexpr std::size_t kFileRecord = kMaxContent - kMaxContent % 8;

// A content this small is read at once into the answer's records, so that
// a small answer leaves in one write and its file is let go at once.
constexpr std::uint64_t kReadAtOnce = kMaxContent;

}  // namespace

void Outbox::append(std::string_view bytes) {
  if (content_ || file_left_ != 0 || record_left_ != 0) {
    after_.append(bytes);
    return;
  }
  out_.append(bytes);
}

void Outbox::send_content(std::uint16_t request_id, std::unique_ptr<cgi::Content> content) {
  request_id_ = request_id;
  content_ = std::move(content);
}

void Outbox::append_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    std::string_view piece = bytes.substr(0, kMaxContent);
    bytes.remove_prefix(piece.size());
    append_record(out_, kStdout, request_id_, piece);
  }
}

// Takes the content's next piece into out_ (text) or the file range;
// answers whether there was one.
bool Outbox::next_piece() {
  cgi::Piece p = content_->next();
  if (p.ends()) {
    content_.reset();
    out_.append(after_);
    after_.clear();
    return !out_.empty();
  }
  if (p.file == nullptr) {
    append_stdout(p.bytes);
  } else {
    file_ = p.file;
    file_offset_ = p.offset;
    file_left_ = p.length;
  }
  return true;
}

bool Outbox::flush(Sink& sink) {
  for (;;) {
    if (at_ < out_.size()) {
      at_ += sink.write_some(std::string_view(out_).substr(at_));
      if (at_ < out_.size()) return false;
      out_.clear();
      at_ = 0;
    }
    if (record_left_ != 0) {
      // Once a record's header is out, its bytes must follow it. When they
      // cannot (the file became shorter while it was sent), the stream
      // cannot go on: the connection is dropped, which the web server sees
      // as an answer cut short, as it would see a CGI answer shorter than
      // its Content-Length.
      std::optional<std::uint64_t> n = sink.send_file_some(*file_, file_offset_, record_left_);
      if (!n) return false;
      if (*n == 0) throw base::WriteError();
      file_offset_ += *n;
      record_left_ -= *n;
      if (record_left_ == 0) out_.append(padding_, '\0');
      continue;
    }
    if (file_left_ != 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kFileRecord, file_left_));
      padding_ = padding_for(n);
      char header[kHeaderSize];
      encode_header(header, kStdout, request_id_, static_cast<std::uint16_t>(n), padding_);
      out_.append(header, kHeaderSize);
      file_left_ -= n;
      record_left_ = n;
      continue;
    }
    if (content_) {
      if (next_piece()) continue;
    }
    return at_ == out_.size();
  }
}

RecordOutput::RecordOutput(Outbox& outbox, std::uint16_t request_id) : outbox_(outbox), request_id_(request_id) {
  open_record();
}

void RecordOutput::write(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t used = out_.size() - record_ - kHeaderSize;
    std::size_t n = std::min(kMaxContent - used, bytes.size());
    out_.append(bytes.data(), n);
    bytes.remove_prefix(n);
    if (used + n == kMaxContent) {
      close_record();
      open_record();
    }
  }
}

void RecordOutput::write_content(std::unique_ptr<cgi::Content> content) {
  if (content->size() <= kReadAtOnce) {
    Output::write_content(std::move(content));
    return;
  }
  close_record();
  hand_over();
  outbox_.send_content(request_id_, std::move(content));
  open_record();
}

void RecordOutput::finish() {
  close_record();
  append_record(out_, kStdout, request_id_, {});
  if (logged_) append_record(out_, kStderr, request_id_, {});
  append_record(out_, kEndRequest, request_id_, end_request_body(0, kRequestComplete));
  hand_over();
}

void RecordOutput::log_line(std::string_view line) noexcept {
  try {
    close_record();
    for (std::size_t i = 0; i < line.size(); i += kMaxContent) {
      append_record(out_, kStderr, request_id_, line.substr(i, kMaxContent));
    }
    logged_ = true;
    open_record();
  } catch (const std::exception&) {
    // No memory for the line: the answer still goes out.
  }
}

void RecordOutput::open_record() {
  record_ = out_.size();
  out_.append(kHeaderSize, '\0');
}

void RecordOutput::close_record() {
  std::size_t length = out_.size() - record_ - kHeaderSize;
  if (length == 0) {
    out_.resize(record_);
    return;
  }
  unsigned char padding = padding_for(length);
  encode_header(out_.data() + record_, kStdout, request_id_, static_cast<std::uint16_t>(length), padding);
  out_.append(padding, '\0');
}

void RecordOutput::hand_over() {
  outbox_.append(out_);
  out_.clear();
}

}  // namespace fcgi
