// Black-box rows for browsers' requests from other sites: a request that
// could change a memo (any method but GET, HEAD and OPTIONS) is refused
// with status 403 when the browser says it comes from another site
// (Sec-Fetch-Site), or, from a browser that does not say so, when its Origin
// names another host or port than Host; the memo stays as it was and the
// failure log has one line. A request without those headers (every other
// client) and a trusted origin (ZORVAN_TRUSTED_ORIGINS) go on as ever.

#include <string>
#include <vector>

#include "runner.h"

namespace blackbox {
namespace {

const std::string kMemoFile = "C:\\Memos\\1.rtf";
const Files kOld = {file(kMemoFile, "old\r\n")};
const Files kNew = {file(kMemoFile, "new\r\n")};
const Request kSave = post("/setmemo", "path=C:\\Memos&cnpj=1&memo=new");
const std::string kTrusted = "https://intranet.example";
// Two origins, blanks around one, as an operator may write them.
const std::string kTrustedList = "http://other.example:81; " + kTrusted;

const Want kRefused = raw(answers::header("403 Forbidden", 28) + kCrossOrigin);

// The failure log's line for a refused request: what the browser said.
Pattern refusal(const std::string& action, const std::string& said) {
  return logged(action, kCrossOrigin + (" (" + said + ")"));
}

Row refused(std::string name, Request request, const std::string& said, std::string action = "setmemo") {
  Row row{.name = std::move(name), .request = std::move(request), .before = kOld, .want = kRefused};
  row.log = refusal(action, said);
  return row;
}
Row saved(std::string name, Request request) {
  Row row{.name = std::move(name), .request = std::move(request), .before = kOld, .want = ok(kSaved), .after = kNew};
  row.log = Pattern("");
  return row;
}

// Every combination of Sec-Fetch-Site, Origin and Host on a save, with
// ZORVAN_TRUSTED_ORIGINS set. Whether an origin names the host that Host
// names is written out for each pair; a browser's Sec-Fetch-Site, when sent,
// decides alone.
struct Site {
  std::string label, value;  // value empty: not sent
  bool cross;                // the browser says another site sent it
};
const Site kSites[] = {{"no_site", "", false},
                       {"same_origin", "same-origin", false},
                       {"none", "none", false},
                       {"same_site", "same-site", true},
                       {"cross_site", "cross-site", true}};

const std::string kHosts[] = {"store.example:8080", "store.example"};
const char* const kHostLabels[] = {"host_with_port", "host"};
struct Origin {
  std::string label, value;  // value empty: not sent
  bool same_host[2];         // its host and port are those of kHosts[i]
};
const Origin kOrigins[] = {
    {"no_origin", "", {false, false}},
    {"origin_same", "http://store.example:8080", {true, false}},
    {"origin_without_port", "http://store.example", {false, true}},
    // Host carries no scheme: a scheme that differs is not seen.
    {"origin_other_scheme", "https://store.example:8080", {true, false}},
    {"origin_other_port", "http://store.example:9090", {false, false}},
    {"origin_other_host", "http://evil.example:8080", {false, false}},
    {"origin_other_host_same_prefix", "http://store.example.evil:8080", {false, false}},
    {"origin_null", "null", {false, false}},
    {"origin_trusted", kTrusted, {false, false}},
};

std::vector<Row> browser_rows() {
  std::vector<Row> rows;
  for (const Site& site : kSites) {
    for (const Origin& origin : kOrigins) {
      for (int h = 0; h < 2; ++h) {
        Request request = kSave.with("HTTP_HOST", kHosts[h]).with("ZORVAN_TRUSTED_ORIGINS", kTrustedList);
        std::string said;
        if (!site.value.empty()) {
          request = request.with("HTTP_SEC_FETCH_SITE", site.value);
          said = "Sec-Fetch-Site: " + site.value + ", ";
        }
        if (!origin.value.empty()) {
          request = request.with("HTTP_ORIGIN", origin.value);
          said += "Origin: " + origin.value + ", ";
        }
        said += "Host: " + kHosts[h];
        const bool trusted = origin.value == kTrusted;
        const bool cross = site.value.empty() ? !origin.value.empty() && !origin.same_host[h] : site.cross;
        std::string name = "cross_origin_" + site.label + "_" + origin.label + "_" + kHostLabels[h];
        rows.push_back(cross && !trusted ? refused(name, request, said) : saved(name, request));
      }
    }
  }

  // A form posted with every header a browser sends, where the operator
  // trusts no other site: from a page elsewhere, from an older browser's
  // page on another port, and from the store's own page in a current and
  // an older browser. The store is on a port of its own: a server that
  // dropped the port from Host would let the post from port 80 through and
  // refuse the older browser's post from the store's page.
  const Request form = kSave.with("CONTENT_TYPE", "application/x-www-form-urlencoded").with("HTTP_HOST", "127.0.0.1:8080");
  rows.push_back(refused("cross_site_form_post_refused",
                         form.with("HTTP_ORIGIN", "https://evil.example")
                             .with("HTTP_SEC_FETCH_SITE", "cross-site")
                             .with("HTTP_SEC_FETCH_MODE", "navigate")
                             .with("HTTP_SEC_FETCH_DEST", "document"),
                         "Sec-Fetch-Site: cross-site, Origin: https://evil.example, Host: 127.0.0.1:8080"));
  rows.push_back(refused("cross_origin_form_post_from_another_port_refused",
                         form.with("HTTP_ORIGIN", "http://127.0.0.1"),
                         "Origin: http://127.0.0.1, Host: 127.0.0.1:8080"));
  rows.push_back(saved("same_origin_form_post_goes_on",
                       form.with("HTTP_ORIGIN", "http://127.0.0.1:8080").with("HTTP_SEC_FETCH_SITE", "same-origin")));
  rows.push_back(saved("same_origin_form_post_from_an_older_browser_goes_on",
                       form.with("HTTP_ORIGIN", "http://127.0.0.1:8080")));

  const Request cross_site = kSave.with("HTTP_SEC_FETCH_SITE", "cross-site")
                                 .with("HTTP_ORIGIN", "http://evil.example")
                                 .with("HTTP_HOST", "store.example");
  const std::string said = "Sec-Fetch-Site: cross-site, Origin: http://evil.example, Host: store.example";
  // Methods that cannot change anything are never refused (a browser sends
  // no body with them); the methods are compared exactly, as a browser
  // sends them.
  for (const char* method : {"GET", "HEAD", "OPTIONS"}) {
    rows.push_back(saved(std::string("cross_origin_method_") + method + "_goes_on",
                         cross_site.with("REQUEST_METHOD", method)));
  }
  for (const char* method : {"PUT", "DELETE", "get", ""}) {
    rows.push_back(refused(std::string("cross_origin_method_") + (*method ? method : "empty") + "_refused",
                           cross_site.with("REQUEST_METHOD", method), said));
  }
  // Every action is guarded, whichever it is; a path that names none still
  // answers nothing.
  rows.push_back(refused("cross_origin_getmemo_refused", cross_site.with("PATH_INFO", "/getmemo"), said, "getmemo"));
  rows.push_back(
      refused("cross_origin_balancete_refused", cross_site.with("PATH_INFO", "/balancete"), said, "balancete"));
  {
    Row row{.name = "cross_origin_unknown_path_answers_nothing",
            .request = cross_site.with("PATH_INFO", "/nada"),
            .before = kOld,
            .want = nothing()};
    row.log = Pattern("");
    rows.push_back(row);
  }
  // A trusted origin is one the operator listed, byte for byte.
  rows.push_back(refused("cross_origin_trusted_origin_not_listed",
                         cross_site.with("HTTP_ORIGIN", kTrusted),
                         "Sec-Fetch-Site: cross-site, Origin: " + kTrusted + ", Host: store.example"));
  rows.push_back(refused("cross_origin_trusted_origin_with_a_slash_is_another",
                         cross_site.with("HTTP_ORIGIN", kTrusted + "/").with("ZORVAN_TRUSTED_ORIGINS", kTrustedList),
                         "Sec-Fetch-Site: cross-site, Origin: " + kTrusted + "/, Host: store.example"));
  // The list is the process's own: a request value of that name is a
  // client's header at most.
  rows.push_back(refused("cross_origin_trusted_origins_as_a_request_header",
                         cross_site.with("HTTP_ORIGIN", kTrusted).with("HTTP_ZORVAN_TRUSTED_ORIGINS", kTrusted),
                         "Sec-Fetch-Site: cross-site, Origin: " + kTrusted + ", Host: store.example"));
  // The answer without a protocol value is the content alone.
  {
    Row row = refused("cross_origin_refused_without_protocol", cross_site.without("SERVER_PROTOCOL"), said);
    row.want = raw(kCrossOrigin);
    rows.push_back(row);
  }
  // A list the program cannot read stops it at start-up, before any request.
  rows.push_back({.name = "cross_origin_trusted_origin_with_a_path_is_a_start_up_failure",
                  .request = kSave.with("ZORVAN_TRUSTED_ORIGINS", kTrusted + "/memos"),
                  .before = kOld,
                  .want = startup_failure()});
  return rows;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Browser, BlackBox, ::testing::ValuesIn(browser_rows()), row_name);

}  // namespace blackbox
