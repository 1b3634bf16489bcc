// Response bytes.

#include "cgi/response.h"

#include <algorithm>

namespace cgi {

std::string header_block(int status, std::string_view reason, std::string_view content_type,
                         std::uint64_t content_length) {
  std::string h = "Status: ";
  if (reason.empty()) {
    h += "200 OK";
  } else {
    h += std::to_string(status);
    h += ' ';
    h += reason;
  }
  h += "\r\nContent-Type: ";
  h += content_type;
  h += "\r\n";
  if (content_length > 0) {
    h += "Content-Length: ";
    h += std::to_string(content_length);
    h += "\r\n";
  }
  h += "Content-Security-Policy: default-src 'none'\r\n";
  // The bare "Content:" line is part of what callers have always received.
  h += "Content:\r\n\r\n";
  return h;
}

std::uint64_t Output::write_file(const host::InputFile& file, std::uint64_t offset, std::uint64_t length) {
  return host::copy_range(file, offset, length, [this](std::string_view piece) { write(piece); });
}

void Output::write_content(std::unique_ptr<Content> content) {
  // The loop stops at the first piece with neither a file nor bytes, so an empty text piece also
  // ends the content.
  for (Piece p = content->next(); !p.ends(); p = content->next()) {
    if (p.file == nullptr) {
      write(p.bytes);
    } else if (write_file(*p.file, p.offset, p.length) < p.length) {
      return;  // the file has become shorter: the answer ends short
    }
  }
}

void Response::set_content(std::string text) {
  // Only one content is held at a time: send() prefers stream_ to text_, so a stale stream would
  // win over the new text.
  stream_.reset();
  content_length_ = text.size();
  text_ = std::move(text);
}

void Response::set_content(std::unique_ptr<Content> content) {
  text_.clear();
  // The size is read before the move, which leaves `content` null.
  content_length_ = content->size();
  stream_ = std::move(content);
}

void Response::send(Output& out, std::string_view protocol) {
  // sent_ is set before anything is written, so a write that throws still leaves the response
  // marked sent, and dispatch() then does not replace it with the error page.
  sent_ = true;
  if (!protocol.empty()) out.write(header_block(status_, reason_, content_type_, content_length_));
  if (stream_) {
    // The stream is moved out, so a later send() writes no content.
    out.write_content(std::move(stream_));
  } else if (!text_.empty()) {
    out.write(text_);
  }
}

}  // namespace cgi
