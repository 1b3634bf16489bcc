// Cross-origin requests: the trusted origins an operator lists and the host
// an Origin names. (Which requests are refused is shown end to end by the
// black-box table, with every combination of the headers.)

#include <string>
#include <string_view>

#include "cgi/cross_origin.h"
#include "base/error.h"
#include "test_support.h"

using test::visible;

TEST(CrossOrigin, host_of_origin_is_what_host_would_name) {
  struct Case {
    std::string_view origin, want;
  };
  const Case cases[] = {
      {"http://store.example", "store.example"},
      {"https://store.example:8443", "store.example:8443"},
      {"http://[::1]:8080", "[::1]:8080"},
      {"http://user@store.example", "store.example"},
      {"http://store.example/x?y#z", "store.example"},
      {"null", ""},
      {"store.example", ""},
      {"//store.example", ""},
      {"1http://store.example", ""},
      {"http://store.example:80x", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cgi::host_of_origin(c.origin), c.want) << visible(std::string(c.origin));
  }
}

// Items are split at ";", blanks and tabs around them are trimmed and empty items skipped.
// Matching is exact, so a trailing slash, other letter case or another port does not match.
TEST(CrossOrigin, trusted_origins_are_origins_as_a_browser_sends_them) {
  const cgi::TrustedOrigins trusted =
      cgi::TrustedOrigins::parse(" https://intranet.example ;;http://[::1]:8080;\thttp://a.example:81\t;");
  for (std::string_view origin : {"https://intranet.example", "http://[::1]:8080", "http://a.example:81"}) {
    EXPECT_TRUE(trusted.contains(origin)) << origin;
  }
  for (std::string_view origin : {"", "https://intranet.example/", "https://INTRANET.example", "http://a.example"}) {
    EXPECT_FALSE(trusted.contains(origin)) << origin;
  }
  // An empty list holds nothing, not even the empty origin.
  EXPECT_FALSE(cgi::TrustedOrigins::parse("").contains(""));

  // Each bad item follows a good one, so the error must quote the bad item alone. A path, query,
  // fragment, user, empty or non-numeric port, missing host, inner blank, "null" and "*" are all
  // refused.
  for (std::string_view item : {"intranet.example", "https://", "https://intranet.example/", "https://a.example/x",
                                "https://a.example?x", "https://a.example#x", "https://u@a.example",
                                "https://a.example:x", "https://x:", "http://[::1]:", "https://:443", "https://a b",
                                "null", "*"}) {
    try {
      cgi::TrustedOrigins::parse("http://ok.example;" + std::string(item));
      ADD_FAILURE() << "accepted " << item;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), "ZORVAN_TRUSTED_ORIGINS: \"" + std::string(item) +
                                 "\" is not an origin (scheme://host or scheme://host:port)");
    }
  }
}
