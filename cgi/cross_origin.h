// Browsers' requests from other sites. The store has no login of its own,
// so a page on any site that a clerk opens could otherwise post to it and
// overwrite memos. A browser says where a request comes from
// (Sec-Fetch-Site, Origin); other clients send neither header and are
// never refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cgi {

// What a browser says about where a request comes from: the request values
// HTTP_SEC_FETCH_SITE, HTTP_ORIGIN and HTTP_HOST (empty when absent).
struct BrowserHeaders {
  std::string_view sec_fetch_site;
  std::string_view origin;
  std::string_view host;
};

// The origins the operator lets send requests from other sites
// (ZORVAN_TRUSTED_ORIGINS), each as a browser writes it in Origin:
// "scheme://host" or "scheme://host:port".
class TrustedOrigins {
 public:
  TrustedOrigins() = default;

  // Reads a list separated by ";"; blanks around an item and empty items
  // are ignored. Throws base::Error naming the first item that is not an
  // origin (a path, a query or a missing host in it).
  static TrustedOrigins parse(std::string_view list);

  // Whether `origin` is one of them, byte for byte.
  bool contains(std::string_view origin) const noexcept;

 private:
  std::vector<std::string> origins_;
};

// The host (and port) of an origin, as the Host header would name it:
// "store.example:8080" for "http://store.example:8080"; empty when `origin`
// is not "scheme://host..." ("null", a bare name).
std::string_view host_of_origin(std::string_view origin) noexcept;

// Whether a request must be refused as a browser's request from another
// site. Requests that cannot change anything (methods GET, HEAD and
// OPTIONS, compared exactly) never are. Otherwise, when Sec-Fetch-Site is
// present, anything but "same-origin" and "none" is refused; when it is
// absent, an Origin whose host and port differ from Host is refused (an
// older browser; a scheme that differs is not seen). A request without
// either header is not a browser's and goes on. A trusted Origin always
// goes on.
bool refused_as_cross_origin(std::string_view method, const BrowserHeaders& headers,
                             const TrustedOrigins& trusted) noexcept;

}  // namespace cgi
