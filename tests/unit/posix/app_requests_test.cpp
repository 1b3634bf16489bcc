// Whole requests served by the web module Actions in the test process through
// handle_request, against files on a scratch drive.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/actions.h"
#include "cgi/application.h"
#include "cgi_fakes.h"
#include "scratch_drives.h"
#include "test_support.h"

using namespace std::literals;
using test::FakeEnvironment;
using test::FakeInput;
using test::FakeOutput;
using test::visible;

namespace {

// Files below the drives directory, by relative path with "/"; a directory
// shows as kDirectory.
using Tree = std::map<std::string, std::string>;
const std::string kDirectory = "<directory>";

void make_tree(const std::filesystem::path& root, const Tree& tree) {
  for (const auto& [name, bytes] : tree) {
    std::filesystem::path path = root / name;
    if (bytes == kDirectory) {
      std::filesystem::create_directories(path);
    } else {
      std::filesystem::create_directories(path.parent_path());
      test::write_file(path, bytes);
    }
  }
}

Tree tree_of(const std::filesystem::path& root) {
  Tree tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string name = entry.path().lexically_relative(root).generic_string();
    tree[name] = entry.is_directory() ? kDirectory : test::read_file(entry.path());
  }
  return tree;
}

std::string visible(const Tree& tree) {
  std::string out;
  for (const auto& [name, bytes] : tree) out += "\n   " + name + " " + test::visible(bytes);
  return out;
}

// A success answer with the frame's defaults.
std::string ok(std::string_view content) {
  std::string out = "Status: 200 OK\r\nContent-Type: text/html\r\n";
  if (!content.empty()) out += "Content-Length: " + std::to_string(content.size()) + "\r\n";
  out += "Content-Security-Policy: default-src 'none'\r\nContent:\r\n\r\n";
  out += content;
  return out;
}

// The action error page as the frame sends it.
std::string error_page(std::string_view escaped_message, std::string_view path_info) {
  std::string page = "<html><body><h1>Internal Application Error</h1>\r\n<p>" + std::string(escaped_message) +
                     "\r\n<p><hr width=\"100%\"><i>" + std::string(path_info) + "</i></body></html>";
  return "Status: 500 Internal Server Error\r\nContent-Type: text/html\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\nContent-Security-Policy: default-src 'none'\r\nContent:\r\n\r\n" + page;
}

// The module as the program makes it, on `drives`, with memos in any
// directory.
const memo::AllowedDirectories kAnyDirectory;
cgi::ModuleFactory module_on(const host::Drives& drives) {
  return [&drives] { return std::make_unique<app::Actions>(drives, kAnyDirectory); };
}

const std::string kSaved = "Informa\xE7\xF5" "es salvas com sucesso";
const std::string kNoDirectory = "Diret\xF3rio de memos n\xE3o informado";

}  // namespace

TEST(Actions, setmemo_worked_example_byte_for_byte) {
  test::ScratchDrives drives;
  std::filesystem::create_directories(drives.c("Memos"));
  const std::string body = "path=C%3A%5CMemos&cnpj=7.8%2F9-0&memo=Pago";
  FakeEnvironment env{{"REQUEST_METHOD", "POST"},
                      {"PATH_INFO", "/setmemo"},
                      {"SERVER_PROTOCOL", "HTTP/1.1"},
                      {"CONTENT_LENGTH", std::to_string(body.size())}};
  FakeInput input({body});
  FakeOutput output;
  cgi::handle_request(env, input, output, module_on(drives.drives()));
  const std::string want =
      "Status: 200 OK\r\nContent-Type: text/html\r\nContent-Length: 30\r\n"
      "Content-Security-Policy: default-src 'none'\r\nContent:\r\n\r\n"
      "Informa\xE7\xF5" "es salvas com sucesso";
  EXPECT_EQ(output.bytes(), want) << "\n have " << visible(output.bytes()) << "\n want " << visible(want);
  EXPECT_EQ(visible(test::names_in(drives.c("Memos"))), visible(std::set<std::string>{"7890.rtf"}));
  EXPECT_EQ(visible(test::read_file(drives.c("Memos/7890.rtf"))), visible("Pago\r\n"));

  // getmemo with the same fields returns the stored text.
  FakeEnvironment get_env{{"REQUEST_METHOD", "POST"},
                          {"PATH_INFO", "/getmemo"},
                          {"SERVER_PROTOCOL", "HTTP/1.1"},
                          {"CONTENT_LENGTH", std::to_string(body.size())}};
  FakeInput get_input({body});
  FakeOutput get_output;
  cgi::handle_request(get_env, get_input, get_output, module_on(drives.drives()));
  const std::string get_want =
      "Status: 200 OK\r\nContent-Type: text/html\r\nContent-Length: 6\r\n"
      "Content-Security-Policy: default-src 'none'\r\nContent:\r\n\r\nPago\r\n";
  EXPECT_EQ(get_output.bytes(), get_want) << "\n have " << visible(get_output.bytes()) << "\n want "
                                          << visible(get_want);
}

TEST(Actions, serves_requests_against_files) {
  struct Case {
    std::string what;
    std::map<std::string, std::string> env;
    std::string body;  // sent with CONTENT_LENGTH set to its size, when not empty
    Tree before;
    std::string want;
    std::optional<Tree> after;  // none: unchanged
  };
  const std::string sheet = "c/Zorvan/Zorvan.Net/Balancetes/2024/L0105T1.xml";
  const std::string sheet_query = "ano=2024&loja=L&mes=01&dia=05&tagnome=T&tagnumero=1";
  const Case cases[] = {
      {"getmemo with capitals in path info, LF breaks",
       {{"PATH_INFO", "/GETMEMO"}, {"SERVER_PROTOCOL", "HTTP/1.1"}},
       "path=C:\\Memos\\&cnpj=7890",
       {{"c/Memos/7890.rtf", "a\nb"}},
       ok("a\r\nb\r\n"),
       {}},
      {"getmemo of a missing memo",
       {{"PATH_INFO", "/getmemo"}, {"SERVER_PROTOCOL", "HTTP/1.1"}},
       "path=C:/Memos&cnpj=1",
       {{"c/Memos", kDirectory}},
       ok("Cannot open file \"C:\\Memos\\1.rtf\". No such file or directory"),
       {}},
      {"getmemo with the fields in the query string only",
       {{"PATH_INFO", "/getmemo"}, {"SERVER_PROTOCOL", "HTTP/1.1"}, {"QUERY_STRING", "path=C:\\Memos&cnpj=7890"}},
       "",
       {{"c/Memos/7890.rtf", "memo\r\n"}},
       ok(kNoDirectory),
       {}},
      {"getmemo without protocol",
       {{"PATH_INFO", "/getmemo"}},
       "path=C:\\Memos&cnpj=7890",
       {{"c/Memos/7890.rtf", "memo\r\n"}},
       "memo\r\n",
       {}},
      {"getmemo of an empty memo",
       {{"PATH_INFO", "/getmemo"}, {"SERVER_PROTOCOL", "HTTP/1.1"}},
       "path=C:\\Memos&cnpj=7890",
       {{"c/Memos/7890.rtf", ""}},
       ok(""),
       {}},
      {"setmemo with a body that cannot be decoded keeps the memo",
       {{"PATH_INFO", "/setmemo"}, {"SERVER_PROTOCOL", "HTTP/1.1"}},
       "path=C%3A%5CMemos&cnpj=7890&memo=%4",
       {{"c/Memos/7890.rtf", "old\r\n"}},
       ok("Error decoding URL style (%XX) encoded string at position 6"),
       {}},
      {"setmemo decoding error comes before the missing path",
       {{"PATH_INFO", "/setmemo"}, {"SERVER_PROTOCOL", "HTTP/1.1"}},
       "cnpj=7890&memo=%zz",
       {{"c/Memos/7890.rtf", "old\r\n"}},
       ok("Invalid URL encoded character (%zz) at position 6"),
       {}},
      {"setmemo without path touches nothing",
       {{"PATH_INFO", "/setmemo"}, {"SERVER_PROTOCOL", "HTTP/1.1"}},
       "cnpj=7890&memo=x",
       {{"c/Memos/7890.rtf", "old\r\n"}},
       ok(kNoDirectory),
       {}},
      {"setmemo with NUL and lone CR in the memo",
       {{"PATH_INFO", "/setmemo"}, {"SERVER_PROTOCOL", "HTTP/1.1"}},
       "path=C:\\Memos&cnpj=7890&memo=a%0Db%0D%0A%0Dc%00d",
       {{"c/Memos/7890.rtf", "old\r\n"}},
       ok(kSaved),
       Tree{{"c", kDirectory}, {"c/Memos", kDirectory}, {"c/Memos/7890.rtf", "a\r\nb\r\n\r\nc\r\n"}}},
      {"setmemo into a missing directory",
       {{"PATH_INFO", "/setmemo"}, {"SERVER_PROTOCOL", "HTTP/1.1"}},
       "path=C:\\Nowhere&cnpj=7890&memo=x",
       {},
       ok("Cannot create file \"C:\\Nowhere\\7890.rtf\". No such file or directory"),
       {}},
      {"setmemo with a NUL in path names the whole file and keeps the one before the NUL",
       {{"PATH_INFO", "/setmemo"}, {"SERVER_PROTOCOL", "HTTP/1.1"}},
       "path=C:\\x.txt%00&memo=overwritten",
       {{"c/x.txt", "keep\r\n"}},
       ok("Cannot create file \"C:\\x.txt\0\\.rtf\". Invalid argument"s),
       {}},
      {"getmemo with a NUL in path",
       {{"PATH_INFO", "/getmemo"}, {"SERVER_PROTOCOL", "HTTP/1.1"}},
       "path=C:\\x.txt%00&cnpj=1",
       {{"c/x.txt", "keep\r\n"}},
       ok("Cannot open file \"C:\\x.txt\0\\1.rtf\". Invalid argument"s),
       {}},
      {"balancete present",
       {{"PATH_INFO", "/balancete"}, {"SERVER_PROTOCOL", "HTTP/1.1"}, {"QUERY_STRING", sheet_query}},
       "",
       {{sheet, "<a>\n</a>"}},
       ok("<a>\r\n</a>\r\n"),
       {}},
      {"balancete absent",
       {{"PATH_INFO", "/balancete"}, {"SERVER_PROTOCOL", "HTTP/1.1"}, {"QUERY_STRING", sheet_query}},
       "",
       {},
       ok("Arquivo C:\\Zorvan\\Zorvan.Net\\Balancetes\\2024\\L0105T1.xml n\xE3o encontrado!"),
       {}},
      {"balancete fields in capitals",
       {{"PATH_INFO", "/balancete"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"QUERY_STRING", "ANO=2024&Loja=L&MES=01&dia=05&TagNome=T&TAGNUMERO=1"}},
       "",
       {{sheet, "x"}},
       ok("x\r\n"),
       {}},
      {"balancete fields in a POST body only",
       {{"PATH_INFO", "/balancete"}, {"SERVER_PROTOCOL", "HTTP/1.1"}, {"REQUEST_METHOD", "POST"}},
       sheet_query,
       {{sheet, "x"}},
       ok("Arquivo C:\\Zorvan\\Zorvan.Net\\Balancetes\\\\.xml n\xE3o encontrado!"),
       {}},
      {"balancete climbing out with percent-encoded dots and backslashes",
       {{"PATH_INFO", "/balancete"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"QUERY_STRING", "ano=%2E%2E%5C%2e%2e&tagnome=secret"}},
       "",
       {{"c/Zorvan/secret.xml", "TOP SECRET"}, {"c/Zorvan/Zorvan.Net/Balancetes", kDirectory}},
       ok("Arquivo C:\\Zorvan\\Zorvan.Net\\Balancetes\\..\\..\\secret.xml n\xE3o encontrado!"),
       {}},
      {"balancete climbing out with forward slashes",
       {{"PATH_INFO", "/balancete"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"QUERY_STRING", "ano=2024&loja=../../../secret"}},
       "",
       {{"c/Zorvan/secret.xml", "TOP SECRET"}, {"c/Zorvan/Zorvan.Net/Balancetes/2024", kDirectory}},
       ok("Arquivo C:\\Zorvan\\Zorvan.Net\\Balancetes\\2024\\../../../secret.xml n\xE3o encontrado!"),
       {}},
      {"balancete query that cannot be decoded",
       {{"PATH_INFO", "/Balancete"}, {"SERVER_PROTOCOL", "HTTP/1.1"}, {"QUERY_STRING", "ano=%zz"}},
       "",
       {},
       error_page("Invalid URL encoded character (%zz) at position 5", "/Balancete"),
       {}},
      {"no action for the path",
       {{"PATH_INFO", "/setmemo/"}, {"SERVER_PROTOCOL", "HTTP/1.1"}},
       "path=C:\\Memos&cnpj=7890&memo=x",
       {{"c/Memos/7890.rtf", "old\r\n"}},
       "",
       {}},
  };
  for (const Case& c : cases) {
    test::ScratchDrives drives;
    make_tree(drives.root(), c.before);
    const Tree before = tree_of(drives.root());
    std::map<std::string, std::string> vars = c.env;
    if (!c.body.empty()) vars["CONTENT_LENGTH"] = std::to_string(c.body.size());
    FakeEnvironment env(vars);
    FakeInput input({c.body});
    FakeOutput output;
    cgi::handle_request(env, input, output, module_on(drives.drives()));
    const Tree after = tree_of(drives.root());
    const Tree& want_after = c.after ? *c.after : before;
    EXPECT_TRUE(output.bytes() == c.want && after == want_after)
        << c.what << "\n input " << env.describe() << "stdin " << visible(c.body) << "\n have " << visible(output.bytes())
        << "\n files" << visible(after) << "\n want " << visible(c.want) << "\n files" << visible(want_after);
  }
}
