// HTML escaping, for the caller's text that a page shows: the error pages and
// the not-found message of /balancete.
#pragma once

#include <string>
#include <string_view>

namespace cgi {

// Appends `text` to `out` with the bytes & < > " ' written as &amp; &lt;
// &gt; &quot; &#39;, so that a caller's text in a page can only be text.
// Throws std::bad_alloc.
inline void append_html_escaped(std::string& out, std::string_view text) {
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
}

}  // namespace cgi
