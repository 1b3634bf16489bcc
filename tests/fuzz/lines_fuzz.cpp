// Fuzz target: a text split into lines and joined again. The joined text is
// that of a plain reference written from the splitting rule; re-splitting it
// gives the same lines; the size counted equals the text's; and the joiner
// fed the text in two pieces, at any cut, gives the bytes of one piece, with
// count() advancing it exactly as transform() does. Each piece is joined
// into exactly room_for() bytes, so that ASan sees a write past them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "tests/support/text_source_text.h"
#include "textfile/text_source.h"

namespace {

void transform_into(textfile::TextJoiner& joiner, std::string_view piece, std::string& out) {
  const std::size_t room = textfile::TextJoiner::room_for(piece.size());
  auto buffer = std::make_unique_for_overwrite<char[]>(room);
  const char* end = joiner.transform(piece, buffer.get());
  out.append(buffer.get(), static_cast<std::size_t>(end - buffer.get()));
}

void finish_into(textfile::TextJoiner& joiner, std::string& out) {
  auto buffer = std::make_unique_for_overwrite<char[]>(2);
  const char* end = joiner.finish(buffer.get());
  out.append(buffer.get(), static_cast<std::size_t>(end - buffer.get()));
}

std::string joined_in_pieces(std::string_view a, std::string_view b) {
  textfile::TextJoiner joiner;
  std::string out;
  transform_into(joiner, a, out);
  transform_into(joiner, b, out);
  finish_into(joiner, out);
  return out;
}

std::uint64_t counted_in_pieces(std::string_view a, std::string_view b) {
  textfile::TextJoiner joiner;
  std::uint64_t n = joiner.count(a);
  n += joiner.count(b);
  return n + joiner.finish_size();
}

// The first piece counted, the second joined: what comes out is the rest
// of the whole text after as many bytes as were counted.
std::string counted_then_joined(std::string_view a, std::string_view b, std::uint64_t& counted) {
  textfile::TextJoiner joiner;
  counted = joiner.count(a);
  std::string out;
  transform_into(joiner, b, out);
  finish_into(joiner, out);
  return out;
}

void check_list(std::string_view input, std::string_view text) {
  textfile::TextSource list;
  list.set_text(text);
  const std::string have = tests::text_of(list);
  fuzz::expect_equal("text as the rule splits and joins it", input, have, fuzz::reference_text(text));
  fuzz::expect_equal("text_size() is the size of the text", input, std::to_string(list.text_size()),
                     std::to_string(have.size()));
  textfile::TextSource again;
  again.set_text(have);
  fuzz::expect(tests::lines_of(again) == fuzz::reference_lines(text),
               "re-splitting the joined text gives the same lines", input, have);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_list(input, input);

  const std::string whole = fuzz::reference_text(input);
  // Every cut of a short text; for a long one the cuts around its first CRs
  // and NULs, where a line break or the end of the text can be torn apart,
  // and a few more spread over it, each moving the blocks the joiner reads.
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
    for (std::size_t k = 1; k <= 33 && k < size; ++k) cuts.push_back(k);
  }
  for (std::size_t cut : cuts) {
    const std::string_view a = input.substr(0, cut);
    const std::string_view b = input.substr(cut);
    const std::string at = " (cut at " + std::to_string(cut) + ")";
    fuzz::expect_equal(("two pieces give the bytes of one" + at).c_str(), input, joined_in_pieces(a, b), whole);
    fuzz::expect_equal(("two pieces count the size of one" + at).c_str(), input,
                       std::to_string(counted_in_pieces(a, b)), std::to_string(whole.size()));
    std::uint64_t counted = 0;
    const std::string rest = counted_then_joined(a, b, counted);
    fuzz::expect(counted <= whole.size(), ("count() of a first piece within the text" + at).c_str(), input);
    fuzz::expect_equal(("count() leaves the joiner as transform() does" + at).c_str(), input, rest,
                       whole.substr(counted));
  }

  return 0;
}
