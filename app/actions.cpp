// The action table and the handlers: each reads its fields through the
// request, calls into its subsystem and sets the response content.

#include "app/actions.h"

#include "balancete/balancete.h"
#include "cgi/failure_log.h"
#include "cgi/fields.h"
#include "memo/memo.h"
#include "textfile/text_source.h"

namespace app {

namespace {

// A text source sent as the response content: its size is counted when the
// content is set (so a failure to read still reaches the handler), its
// bytes are read again while they are sent. A file whose text is its own
// bytes (a memo as setmemo stores it) is handed to the output as a file,
// which the kernel can move without a copy.
//
// Another program may change the file between the two readings (the shared
// lock keeps only the program's own saves out). The answer then never runs
// past the Content-Length: a file shortened meanwhile gives an answer cut
// short; a file lengthened or rewritten gives the first Content-Length bytes
// of what is sent, which for a file sent as it is are its bytes as they
// stand when sent.
class TextContent final : public cgi::Content {
 public:
  explicit TextContent(textfile::TextSource source)
      : source_(std::move(source)), measure_(source_.measure_text()), reader_(source_), left_(measure_.size) {}
  std::uint64_t size() const override { return measure_.size; }
  cgi::Piece next() override {
    if (measure_.file_as_is) {
      if (left_ == 0) return {};
      left_ = 0;
      return {{}, source_.file(), 0, measure_.size};
    }
    // Never more than the Content-Length said, whatever the file did since.
    if (left_ == 0) return {};
    std::string_view piece = reader_.next();
    if (piece.size() > left_) piece = piece.substr(0, static_cast<std::size_t>(left_));
    left_ -= piece.size();
    return {piece};
  }

 private:
  textfile::TextSource source_;
  textfile::TextSource::Measure measure_;
  textfile::TextReader reader_;
  std::uint64_t left_;
};

void set_text_of(cgi::Response& response, textfile::TextSource source) {
  response.set_content(std::make_unique<TextContent>(std::move(source)));
}

// Whether a memo action's failure is the caller's business alone: its own
// mistake (a body that cannot be decoded, no directory named) or a memo
// nobody has saved yet.
bool callers_own(const std::exception& e) {
  if (auto* open = dynamic_cast<const base::OpenError*>(&e)) return open->not_found();
  return dynamic_cast<const cgi::DecodeError*>(&e) != nullptr ||
         dynamic_cast<const memo::NoDirectoryError*>(&e) != nullptr;
}

// Answers a memo action's failure with its message, and logs it when an
// operator must see it: a memo file that could not be read or saved.
void answer_memo_failure(std::string_view action, const cgi::Request& request, cgi::Response& response,
                         const std::exception& e) {
  std::string message = base::message_of(e);
  if (!callers_own(e)) request.failure_log().write(action, message);
  response.set_content(std::move(message));
}

}  // namespace

// The action table, one for every module made.
constexpr cgi::ActionItem kActions[] = {
    {"getmemo", "/getmemo", &cgi::member_action<&Actions::get_memo>},
    {"setmemo", "/setmemo", &cgi::member_action<&Actions::set_memo>},
    {"balancete", "/balancete", &cgi::member_action<&Actions::get_balance_sheet>},
};

Actions::Actions(const host::Drives& drives, const memo::AllowedDirectories& allowed) noexcept
    : WebModule(kActions), drives_(drives), allowed_(allowed) {}

void Actions::get_memo(cgi::Request& request, cgi::Response& response) {
  try {
    std::string_view path = request.content_field("path");
    std::string_view cnpj = request.content_field("cnpj");
    set_text_of(response, memo::get(drives_, allowed_, path, cnpj));
  } catch (const std::exception& e) {
    answer_memo_failure("getmemo", request, response, e);
  }
}

void Actions::set_memo(cgi::Request& request, cgi::Response& response) {
  try {
    // All fields are read before the file is touched: a body that cannot be
    // decoded leaves the stored memo as it was. A body that ended before its
    // content length is refused whole and stores nothing: a memo cut short
    // would be stored as if it were the memo sent. So is a body without a
    // length whose server gave the request up before the new memo took the
    // old one's place (a client that went away in the middle of a chunked
    // upload, which Apache httpd passes on as the end of the input).
    std::string_view path = request.whole_content_field("path");
    std::string_view text = request.whole_content_field("memo");
    std::string_view cnpj = request.whole_content_field("cnpj");
    memo::set(drives_, allowed_, path, cnpj, text, [&request] { request.confirm_whole_body(); });
    response.set_content(std::string(memo::kSavedMessage));
  } catch (const std::exception& e) {
    answer_memo_failure("setmemo", request, response, e);
  }
}

void Actions::get_balance_sheet(cgi::Request& request, cgi::Response& response) {
  // No error is caught here: the frame answers it with the error page.
  balancete::Key key;
  key.ano = request.query_field("ano");
  key.loja = request.query_field("loja");
  key.mes = request.query_field("mes");
  key.dia = request.query_field("dia");
  key.tagnome = request.query_field("tagnome");
  key.tagnumero = request.query_field("tagnumero");
  if (std::optional<textfile::TextSource> sheet = balancete::lookup(drives_, key)) {
    set_text_of(response, std::move(*sheet));
  } else {
    // The name is the caller's text in an HTML answer: escaped, markup in it
    // stays text.
    std::string shown;
    cgi::append_html_escaped(shown, balancete::file_name(key));
    response.set_content(balancete::not_found_message(shown));
  }
}

}  // namespace app
