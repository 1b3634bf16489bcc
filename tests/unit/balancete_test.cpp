// Balance sheets: the file name built from the six fields and the not-found
// message.

#include <string>
#include <string_view>

#include "balancete/balancete.h"
#include "balancete_key.h"
#include "test_support.h"

using namespace std::literals;
using test::K;
using test::show;
using test::visible;

// The name is a fixed folder, then ano as a subfolder, then loja, mes, dia, tagnome and tagnumero
// joined with no separator, then ".xml".
TEST(Balancete, file_name_is_built_exactly_from_the_fields) {
  struct Case {
    balancete::Key key;
    std::string_view want;
  };
  // For K("2024", "0001", "01", "31", "BAL", "7") that gives subfolder 2024 and file
  // 00010131BAL7.xml.
  const Case cases[] = {
      {K("A", "L", "M", "D", "T", "N"), "C:\\Zorvan\\Zorvan.Net\\Balancetes\\A\\LMDTN.xml"},
      {K("2024", "0001", "01", "31", "BAL", "7"), "C:\\Zorvan\\Zorvan.Net\\Balancetes\\2024\\00010131BAL7.xml"},
      // Missing fields add nothing: two backslashes in a row when ano is empty.
      {K(), "C:\\Zorvan\\Zorvan.Net\\Balancetes\\\\.xml"},
      {K("", "L"), "C:\\Zorvan\\Zorvan.Net\\Balancetes\\\\L.xml"},
      {K("2024"), "C:\\Zorvan\\Zorvan.Net\\Balancetes\\2024\\.xml"},
      // No trimming, filling or filtering.
      {K(" 2024 ", " L", "1", "2", "t n", "N "), "C:\\Zorvan\\Zorvan.Net\\Balancetes\\ 2024 \\ L12t nN .xml"},
      {K("..\\..", "*", "?", "/", "\xE3", "\0"sv), "C:\\Zorvan\\Zorvan.Net\\Balancetes\\..\\..\\*?/\xE3\0.xml"sv},
  };
  for (const Case& c : cases) {
    // The last case's "sv" literals keep the embedded NUL, so the comparison covers bytes past it
    // instead of stopping there.
    std::string have = balancete::file_name(c.key);
    EXPECT_EQ(have, c.want) << "input " << show(c.key) << "\n have " << visible(have) << "\n want "
                            << visible(c.want);
  }
}

// The name goes as given between "Arquivo " and the fixed ending, with no escaping. The "\xE3" in
// the ending is one byte, compared byte for byte.
TEST(Balancete, not_found_message_quotes_the_raw_name) {
  struct Case {
    std::string_view name;
    std::string_view want;
  };
  // The third case puts markup characters, a NUL, CR and LF in the name, and expects them back
  // unchanged and unsplit.
  const Case cases[] = {
      {"C:\\Zorvan\\Zorvan.Net\\Balancetes\\A\\LMDTN.xml",
       "Arquivo C:\\Zorvan\\Zorvan.Net\\Balancetes\\A\\LMDTN.xml n\xE3o encontrado!"},
      {"C:\\Zorvan\\Zorvan.Net\\Balancetes\\\\.xml",
       "Arquivo C:\\Zorvan\\Zorvan.Net\\Balancetes\\\\.xml n\xE3o encontrado!"},
      {"a<b>&\0\r\n"sv, "Arquivo a<b>&\0\r\n n\xE3o encontrado!"sv},
  };
  for (const Case& c : cases) {
    std::string have = balancete::not_found_message(c.name);
    EXPECT_EQ(have, c.want) << "input " << visible(c.name) << "\n have " << visible(have) << "\n want "
                            << visible(c.want);
  }
}
