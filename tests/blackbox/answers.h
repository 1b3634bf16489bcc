// The bytes of the program's answers, stated once for every C++ test: its
// messages, the header block, the action error page and the failure log's
// line. They are written here from what callers receive, never taken from
// the program's own code, so that a test pins them whatever that code does.
// (tests/support/answers.py states the same bytes for the Python tests.)
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace answers {

// setmemo's success message, and the answer to an empty or missing "path",
// in Windows-1252 bytes.
inline constexpr char kSaved[] = "Informa\xE7\xF5" "es salvas com sucesso";
inline constexpr char kNoDirectory[] = "Diret\xF3rio de memos n\xE3o informado";
// A body that ended before its length; a disk that filled up while saving.
inline constexpr char kReadError[] = "Stream read error";
inline constexpr char kWriteError[] = "Stream write error";
// The answer to a browser's request from another site (status 403).
inline constexpr char kCrossOrigin[] = "Cross-origin request refused";

// The header block before `length` bytes of content, `status` being the
// status line's code and text ("200 OK"); no Content-Length for none.
inline std::string header(std::string_view status, std::size_t length) {
  std::string h = "Status: " + std::string(status) + "\r\nContent-Type: text/html\r\n";
  if (length > 0) h += "Content-Length: " + std::to_string(length) + "\r\n";
  h += "Content-Security-Policy: default-src 'none'\r\nContent:\r\n\r\n";
  return h;
}
inline constexpr char kOk[] = "200 OK";
inline constexpr char kServerError[] = "500 Internal Server Error";

// A whole answer with status 200: the header block and `content`.
inline std::string ok(std::string_view content) { return header(kOk, content.size()) + std::string(content); }

// `text` as a page shows it: & < > " ' as &amp; &lt; &gt; &quot; &#39;.
inline std::string html_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The action error page: kPageHead, the message escaped, kPageMiddle, the
// path info escaped, kPageTail.
inline constexpr char kPageHead[] = "<html><body><h1>Internal Application Error</h1>\r\n<p>";
inline constexpr char kPageMiddle[] = "\r\n<p><hr width=\"100%\"><i>";
inline constexpr char kPageTail[] = "</i></body></html>";
inline std::string error_page(std::string_view message, std::string_view path_info) {
  return kPageHead + html_escaped(message) + kPageMiddle + html_escaped(path_info) + kPageTail;
}
// The page as a whole answer, with status 500.
inline std::string error_500(std::string_view message, std::string_view path_info) {
  const std::string page = error_page(message, path_info);
  return header(kServerError, page.size()) + page;
}

// The system's text for errno `code` as the program words it on Linux:
// strerror() without trailing blanks and full stops.
inline std::string reason(int code) {
  std::string text = std::strerror(code);
  while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
  return text;
}

// The open and create messages: the prefix, the file's absolute name,
// kBeforeReason, the system's reason.
inline constexpr char kOpenPrefix[] = "Cannot open file \"";
inline constexpr char kCreatePrefix[] = "Cannot create file \"";
inline constexpr char kBeforeReason[] = "\". ";
inline std::string open_failure(std::string_view full_name, std::string_view why) {
  return kOpenPrefix + std::string(full_name) + kBeforeReason + std::string(why);
}
inline std::string create_failure(std::string_view full_name, std::string_view why) {
  return kCreatePrefix + std::string(full_name) + kBeforeReason + std::string(why);
}

// The not-found message of /balancete: kNotFoundHead, the name
// HTML-escaped, kNotFoundTail.
inline constexpr char kNotFoundHead[] = "Arquivo ";
inline constexpr char kNotFoundTail[] = " n\xE3o encontrado!";
inline std::string not_found(std::string_view name) { return kNotFoundHead + html_escaped(name) + kNotFoundTail; }

// One line of the failure log: kLogPrefix, the action, ": ", the message.
inline constexpr char kLogPrefix[] = "ZorvanWebServerMemo: ";
inline std::string logged(std::string_view action, std::string_view message) {
  return kLogPrefix + std::string(action) + ": " + std::string(message) + "\n";
}

}  // namespace answers
