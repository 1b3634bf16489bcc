// Fuzz target: a text split into lines and joined again. The lines are
// those of a plain reference written from the splitting rule; re-splitting
// the joined text gives the same lines; the size counted equals the text's;
// and a text fed to the joiner in two pieces, at any cut, gives the same
// bytes as in one piece (a CR LF or a NUL may stand across the cut).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "textfile/line_list.h"

namespace {

std::string in_pieces(const std::vector<std::string_view>& pieces) {
  textfile::TextJoiner joiner;
  std::string out;
  auto emit = [&out](std::string_view run) { out += run; };
  for (std::string_view piece : pieces) joiner.feed(piece, emit);
  joiner.finish(emit);
  return out;
}

void check_text(std::string_view input, std::string_view text) {
  textfile::LineList list;
  list.set_text(text);
  const std::string have = list.text();
  const std::vector<std::string> want_lines = fuzz::reference_lines(text);
  const std::string want = fuzz::joined(want_lines);
  fuzz::expect_equal("text as the rule splits and joins it", input, have, want);
  fuzz::expect_equal("text_size() is the size of text()", input, std::to_string(list.text_size()),
                     std::to_string(have.size()));

  textfile::LineList again;
  again.set_text(have);
  fuzz::expect(again.lines() == want_lines, "re-splitting the joined text gives the same lines", input, have);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_text(input, input);

  const std::string whole = in_pieces({input});
  fuzz::expect_equal("the joiner in one piece", input, whole, fuzz::reference_text(input));
  // Every cut of a short text; for a long one the cuts around its first CRs
  // and NULs, where a line break or the end of the text can be torn apart,
  // and a few more spread over it.
  std::vector<std::size_t> cuts;
  if (size <= 64) {
    for (std::size_t cut = 0; cut <= size; ++cut) cuts.push_back(cut);
  } else {
    std::size_t breaks = 0;
    for (std::size_t k = 0; k < size && breaks < 24; ++k) {
      if (input[k] != '\r' && input[k] != '\0') continue;
      cuts.push_back(k);
      cuts.push_back(k + 1);
      ++breaks;
    }
    for (std::size_t k = 0; k <= 16; ++k) cuts.push_back(size * k / 16);
  }
  for (std::size_t cut : cuts) {
    const std::string cut_text = in_pieces({input.substr(0, cut), input.substr(cut)});
    if (cut_text != whole) {
      const std::string property = "two pieces cut at " + std::to_string(cut) + " give the bytes of one";
      fuzz::fail(property.c_str(), input, cut_text, whole);
    }
  }

  // A text past the 64 KiB the writer buffers, so that runs cross its
  // buffer: the input repeated. Rare, for it costs a hundred short ones.
  if (size > 1 && data[0] == 0xFF) {
    std::string big;
    while (big.size() < 70000) big.append(input);
    textfile::LineList list;
    list.set_text(big);
    const std::string have = list.text();
    fuzz::expect_equal("a long text as the rule splits and joins it", input, have,
                       fuzz::reference_text(big));
    fuzz::expect_equal("text_size() of a long text", input, std::to_string(list.text_size()),
                       std::to_string(have.size()));
  }
  return 0;
}
