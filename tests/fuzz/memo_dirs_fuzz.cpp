// Fuzz target: the memo directory check. The input is a list of directories
// and a memo file name, cut at the first 0xFF byte (without one, the list is
// C:\Memos). A name lies inside the list exactly when it lies inside one of
// its items, whatever the order and empty items; a name inside holds no NUL
// and no "." or ".." once absolute; and a name inside C:\Memos reads only a file
// there: a scratch drive holds bait files just outside it, each saying so.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "host/names.h"
#include "memo/allowed_directories.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

namespace fs = std::filesystem;

using fuzz::put;

// The scratch drives, made once for the run.
host::Drives drives;

std::string read_all(std::string_view name) {
  host::InputFile file = host::InputFile::open(drives, name);
  std::string bytes;
  for (std::string_view piece = file.read(0); !piece.empty(); piece = file.read(bytes.size())) bytes += piece;
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path scratch = fuzz::make_scratch_drives("dirs");
  drives = host::Drives((scratch / "drives").string());
  const fs::path c = scratch / "drives" / "c";
  put(c / "Memos/1.rtf", "inside");
  put(c / "Memos/Loja/1.rtf", "inside");
  for (const char* bait : {"1.rtf", "Memos2/1.rtf", "MEMOS/1.rtf", "memos/1.rtf", "Memos.rtf", "Other/1.rtf"}) {
    put(c / bait, std::string("outside ") + bait);
  }
  put(scratch / "drives" / "1.rtf", "outside drives");
  put(scratch / "1.rtf", "outside scratch");
  if (::chdir((c / "Memos" / "Loja").c_str()) != 0) std::abort();  // relative names start inside
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts = fuzz::split(input, '\xFF', 2);
  const std::string_view list = parts.size() == 2 ? parts[0] : std::string_view("C:\\Memos");
  const std::string_view name = parts.back();

  const auto lies_inside = [&](std::string_view directories) {
    return memo::AllowedDirectories(directories).inside(drives, name);
  };
  const bool inside = lies_inside(list);
  bool inside_an_item = false;
  std::string reversed;  // the items in the other order, empty ones doubled
  for (std::string_view item : fuzz::split(list, ';', list.size() + 1)) {
    inside_an_item = inside_an_item || lies_inside(item);
    reversed = std::string(item) + ";;" + reversed;
  }
  fuzz::expect(inside == inside_an_item, "inside the list is inside one of its items", input, inside ? "inside" : "outside");
  fuzz::expect(inside == lies_inside(reversed), "the order of the items plays no part", input, reversed);

  if (inside) {
    const std::string full = host::full_name(name);
    fuzz::expect(name.find('\0') == std::string_view::npos && !host::names::is_invalid(full),
                 "a name inside holds no NUL and no . or .. once absolute", input, full);
  }

  if (lies_inside("C:\\Memos")) {
    std::string text;
    try {
      text = read_all(name);
    } catch (const base::OpenError&) {
      return 0;  // no such file, or a directory
    }
    fuzz::expect_equal("a name inside C:\\Memos reads a memo there", input, text, "inside");
  }
  return 0;
}
