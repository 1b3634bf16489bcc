// Fuzz target: the balance-sheet root check. A name the check accepts lies
// under the root once made absolute and holds no NUL, and a lookup from any
// six field values reads only a file inside the root: a scratch drive holds
// bait files just outside it, each saying so in its text.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "balancete/balancete.h"
#include "host/host.h"
#include "host/names.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/text_source_text.h"

namespace {

namespace fs = std::filesystem;

using fuzz::put;

void check_accepted(std::string_view input, std::string_view name) {
  if (!balancete::inside_root(name)) return;
  const std::string root = host::full_name(balancete::kRoot);
  const std::string full = host::full_name(name);
  fuzz::expect(name.find('\0') == std::string_view::npos, "an accepted name holds no NUL", input, name);
  fuzz::expect(full.size() > root.size() && full.compare(0, root.size(), root) == 0,
               "an accepted name lies under the root", input, full);
}

// The scratch drives, made once for the run.
host::Drives drives;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path scratch = fuzz::make_scratch_drives("root");
  drives = host::Drives((scratch / "drives").string());
  const fs::path c = scratch / "drives" / "c";
  put(c / "Zorvan/Zorvan.Net/Balancetes/2024/L0112T1.xml", "inside\r\n");
  put(c / "Zorvan/Zorvan.Net/Balancetes/L0112T1.xml", "inside\r\n");
  for (const char* bait : {"Zorvan/Zorvan.Net/L0112T1.xml", "Zorvan/Zorvan.Net/x.xml", "Zorvan/x.xml", "x.xml",
                           "Zorvan/Zorvan.Net/Balancetes.xml", "Zorvan/Zorvan.Net/Balancetes2024/x.xml",
                           "zorvan/zorvan.net/balancetes/2024/x.xml"}) {
    put(c / bait, std::string("outside ") + bait + "\r\n");
  }
  put(scratch / "drives" / "x.xml", "outside drives\r\n");
  put(scratch / "x.xml", "outside scratch\r\n");
  put(scratch / "drives" / "d" / "x.xml", "outside d\r\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_accepted(input, input);

  // Six field values, cut at 0xFF bytes: ano, loja, mes, dia, tagnome,
  // tagnumero.
  std::vector<std::string_view> v = fuzz::split(input, '\xFF', 6);
  v.resize(6);
  const balancete::Key key{v[0], v[1], v[2], v[3], v[4], v[5]};
  const std::string name = balancete::file_name(key);
  check_accepted(input, name);

  std::optional<textfile::TextSource> sheet;
  try {
    sheet = balancete::lookup(drives, key);
  } catch (const base::OpenError&) {
    return 0;  // a name that passed the test and cannot be opened
  }
  if (sheet) {
    fuzz::expect(balancete::inside_root(name) && !host::names::is_invalid(host::full_name(name)),
                 "a sheet is found only by a name under the root", input, name);
    fuzz::expect_equal("a sheet found is one inside the root", input, tests::text_of(*sheet), "inside\r\n");
  }
  return 0;
}
