// Memory follows the body, whatever its shape: splitting a body into fields
// holds at most about twice the body. A body of nothing but "&" is as many
// empty items as it has bytes, the shape that costs most per byte; each
// shape is measured against a body of the same size that is one long field.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/blackbox/answers.h"
#include "tests/proof/proof.h"

namespace proof {
namespace {


// Writes `head`, then `piece` again and again, to `path` until it holds
// `size` bytes, a piece at a time.
void write_body(const std::string& path, const std::string& head, const std::string& piece, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::string chunk = head;
  std::size_t written = 0;
  while (written < size) {
    while (chunk.size() < (1u << 16)) chunk += piece;
    std::size_t n = std::min(chunk.size(), size - written);
    ASSERT_EQ(std::fwrite(chunk.data(), 1, n, f), n);
    written += n;
    chunk.erase(0, n);
  }
  std::fclose(f);
}

TEST(BodyMemory, fields_hold_at_most_about_twice_the_body_whatever_its_shape) {
  ScratchDir scratch;
  const std::string drives = scratch.path() + "/drives";
  std::filesystem::create_directories(drives + "/c/Memos");
  constexpr std::size_t kSize = 32u << 20;
  constexpr long kSizeKb = kSize / 1024;

  // getmemo reads "path" and "cnpj", which none of these bodies holds: the
  // whole body is split and searched, and no file is read.
  const std::string body_file = scratch.path() + "/body";
  // `chunked`: sent as a server passes a chunked body, without a length,
  // so that it is read to the end of standard input.
  auto peak = [&](const std::string& head, const std::string& piece, bool chunked = false) {
    write_body(body_file, head, piece, kSize);
    std::vector<std::string> env = cgi_env("/getmemo", chunked ? "" : std::to_string(kSize), drives);
    if (chunked) env.push_back("HTTP_TRANSFER_ENCODING=chunked");
    const launch::Result outcome =
        launch::run(cgi(without_quarantine(env), launch::from_file(body_file)), std::chrono::seconds(120));
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(visible(outcome.out), visible(answers::kNoDirectory));
    return outcome.max_rss_kib;
  };
  const long one_field = peak("x=", "a");
  std::printf("  memory held for a %zu MiB body: %ld KiB as one field\n", kSize >> 20, one_field);

  struct Shape {
    const char* name;
    std::string piece;
    bool chunked = false;
    std::string head = "";
  };
  const Shape shapes[] = {
      {"\"&\" (empty items)", "&"},
      {"\"a=&\"", "a=&"},
      {"\"=\" and line breaks", "=\r\n"},
      {"quoted empty items", "\"\""},
      {"escapes", "%41&"},
      {"short fields", "ab=cd&"},
      {"\"&\" sent chunked, without a length", "&", true},
      {"one field sent chunked, without a length", "a", true, "x="},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    const long held = peak(s.head, s.piece, s.chunked);
    std::printf("  memory held for a %zu MiB body: %ld KiB as %s\n", kSize >> 20, held, s.name);
    // At most one more byte per body byte for the items, whatever their
    // number, and a little to spare.
    EXPECT_LE(held, one_field + kGrowthFactor * kSizeKb + kSizeKb / 4 + 4096)
        << "KiB held, against " << one_field << " KiB for one field of the same size";
  }
}

}  // namespace
}  // namespace proof
