// Range patterns and the address scan of pasted text.
#include <gtest/gtest.h>

#include "internal/model/batch.hpp"

using vtl::model::ExpandBatch;
using vtl::model::kBatchMaxBytes;
using vtl::model::ParseURLList;
using vtl::model::ParseURLListWithin;
using Strings = std::vector<std::string>;

// A limit of 0 selects the default of 5000 addresses. Ranges run in either direction and the step
// follows: [10-1:3] gives 10, 7, 4, 1. A step of 0 counts as 1. A leading zero on either end pads
// the values to the width of the wider end, so [8-010] gives 008, 009, 010, while [9-11] is not
// padded.
TEST(Batch, PatternsExpand) {
  struct Case {
    std::string pattern;
    Strings want;
  } cases[] = {
      {"file[1-3].zip", {"file1.zip", "file2.zip", "file3.zip"}},
      {"img[001-003].jpg", {"img001.jpg", "img002.jpg", "img003.jpg"}},
      {"[01-10]", {"01", "02", "03", "04", "05", "06", "07", "08", "09", "10"}},
      {"[1-10:4]", {"1", "5", "9"}},
      {"[10-1:3]", {"10", "7", "4", "1"}},
      {"[5-1:2]", {"5", "3", "1"}},
      {"[3-3]", {"3"}},
      {"[1-3:0]", {"1", "2", "3"}},
      {"[9-11]", {"9", "10", "11"}},
      {"[8-010]", {"008", "009", "010"}},
      {"[0-2]", {"0", "1", "2"}},
      {"[a-c][1-2]", {"a1", "a2", "b1", "b2", "c1", "c2"}},
      {"a[1-2]b[x-y]", {"a1bx", "a1by", "a2bx", "a2by"}},
      {"[c-a]", {"c", "b", "a"}},
      {"[Y-b]", {"Y", "Z", "[", "\\", "]", "^", "_", "`", "a", "b"}},
      {"[a-e:2]", {"a", "c", "e"}},
      // not ranges: left as they are
      {"[aa-b]", {"[aa-b]"}},
      {"x[1-]y", {"x[1-]y"}},
      {"[[1-2]]", {"[1]", "[2]"}},
      {"  http://h.example/no-brackets  ", {"http://h.example/no-brackets"}},
      {"just text", {"just text"}},
      {"http://h.example/[1-2]/f[a-b].bin",
       {"http://h.example/1/fa.bin", "http://h.example/1/fb.bin", "http://h.example/2/fa.bin",
        "http://h.example/2/fb.bin"}},
  };
  for (const auto& c : cases) {
    auto got = ExpandBatch(c.pattern, 0);
    ASSERT_TRUE(got) << c.pattern << ": " << got.error().message();
    // Order counts too: with several ranges the last one runs fastest, so [a-c][1-2] starts a1,
    // a2, b1. Letter ranges follow character codes, which is why [Y-b] passes through the signs
    // between Z and a.
    EXPECT_EQ(*got, c.want) << c.pattern;
  }
}

// A pattern over the limit fails as a whole; no shortened list is returned. The limit applies to
// the product of the ranges: [1-100][1-51] is 5100 and fails, [1-100][1-50] is exactly 5000 and
// passes. An end too large for 64 bits gets the same message, and so does
// [0-18446744073709551615], whose 2^64 values would overflow a 64-bit count.
TEST(Batch, PatternFailuresAndLimits) {
  struct Case {
    std::string pattern;
    int limit;
    std::string error;
  } cases[] = {
      {"", 0, "empty pattern"},
      {"   \t", 0, "empty pattern"},
      {"[1-b]", 0, "the range [1-b] mixes letters and numbers"},
      {"x[a-10]y", 0, "the range [a-10] mixes letters and numbers"},
      {"[1-5001]", 0, "the pattern produces more than 5000 addresses"},
      {"[1-100][1-51]", 0, "the pattern produces more than 5000 addresses"},
      {"[1-99999999999999999999999]", 0, "the pattern produces more than 5000 addresses"},
      {"[0-18446744073709551615]", 0, "the pattern produces more than 5000 addresses"},
      {"[1-11]", 10, "the pattern produces more than 10 addresses"},
      {"[a-z][a-z][a-z]", 0, "the pattern produces more than 5000 addresses"},
  };
  for (const auto& c : cases) {
    auto got = ExpandBatch(c.pattern, c.limit);
    ASSERT_FALSE(got) << c.pattern;
    EXPECT_EQ(got.error().message(), c.error) << c.pattern;
  }
  auto atLimit = ExpandBatch("[1-5000]", 0);
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->size(), 5000u);
  EXPECT_EQ(atLimit->back(), "5000");
  auto product = ExpandBatch("[1-100][1-50]", 0);
  ASSERT_TRUE(product);
  EXPECT_EQ(product->size(), 5000u);
  // The second end is the largest unsigned 64-bit value, so a loop that steps on before it tests
  // for the end would wrap to 0 here.
  auto huge = ExpandBatch("[18446744073709551614-18446744073709551615]", 0);
  ASSERT_TRUE(huge);
  EXPECT_EQ(*huge, (Strings{"18446744073709551614", "18446744073709551615"}));
}

TEST(Batch, AddressesInText) {
  struct Case {
    std::string text;
    int limit;
    Strings want;
  } cases[] = {
      {"get http://a.example/x.zip, then (ftp://f.example/pub/y.iso). done", 0,
       {"http://a.example/x.zip", "ftp://f.example/pub/y.iso"}},
      {"http://a.example/1 http://a.example/1 HTTP://a.example/1", 0, {"http://a.example/1", "HTTP://a.example/1"}},
      {"HTTPS://Up.Example/A?b=c&d=e#f", 0, {"HTTPS://Up.Example/A?b=c&d=e#f"}},
      {"<a href=\"https://q.example/p\">x</a>", 0, {"https://q.example/p"}},
      {"'http://s.example/a' `http://t.example/b`", 0, {"http://s.example/a", "http://t.example/b"}},
      {"wrap [http://w.example/z]!?", 0, {"http://w.example/z"}},
      {"nohttp://x.example/a xhttps://y.example", 0, {}},
      {"_http://u.example/a", 0, {}},
      {"(http://v.example/a)", 0, {"http://v.example/a"}},
      {"mailto:me@x.example file:///etc/passwd javascript:alert(1)", 0, {}},
      {"http:// http://", 0, {}},
      {"http://.,;", 0, {"http://"}},
      {"one http://1.example two http://2.example three http://3.example", 2,
       {"http://1.example", "http://2.example"}},
      {"line\nhttp://n.example/a\r\nhttp://n.example/b\tend", 0, {"http://n.example/a", "http://n.example/b"}},
      {"https://ü.example/ä?ö", 0, {"https://ü.example/ä?ö"}},
      {"take magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=a%20b, or MAGNET:?xt=x.", 0,
       {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=a%20b", "MAGNET:?xt=x"}},
      {"magnet:? xmagnet:?xt=1 magnet:", 0, {}},
      {"", 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseURLList(c.text, c.limit), c.want) << c.text;
}

TEST(Batch, TextScanStopsAtTheDefaultLimit) {
  std::string text;
  for (int i = 0; i < 6000; ++i) text += "http://h.example/" + std::to_string(i) + " ";
  auto got = ParseURLList(text, 0);
  // Unlike ExpandBatch, this scan does not fail at its count limit: it keeps the first 5000
  // addresses, numbered 0 to 4999.
  ASSERT_EQ(got.size(), 5000u);
  EXPECT_EQ(got.back(), "http://h.example/4999");
}

TEST(Batch, TotalBytesAreCappedBeforeAnythingIsBuilt) {
  // "ab[1-3]c" makes ab1c, ab2c, ab3c: 12 bytes.
  EXPECT_TRUE(ExpandBatch("ab[1-3]c", 0, 12));
  auto over = ExpandBatch("ab[1-3]c", 0, 11);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "the pattern produces more than 11 bytes of addresses");
  // Values of different widths and two ranges: counted exactly.
  auto two = ExpandBatch("[8-11]-[a-b]", 0);
  ASSERT_TRUE(two);
  size_t bytes = 0;
  for (const auto& u : *two) bytes += u.size();
  // Numbers of 1, 1, 2 and 2 digits, each with a dash and one letter, come to 14 bytes, and the
  // two letters double that to 28. So 28 is accepted and 27 refused.
  EXPECT_TRUE(ExpandBatch("[8-11]-[a-b]", 0, bytes));
  EXPECT_FALSE(ExpandBatch("[8-11]-[a-b]", 0, bytes - 1));
  // The default: a long literal times many values is refused at once.
  auto huge = ExpandBatch(std::string(100 * 1024, 'x') + "[1-5000]", 0);
  // 102400 literal bytes times 5000 values is over 512 million bytes, though the count alone is
  // within its limit.
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "the pattern produces more than 4 MiB of addresses");
  auto bare = ExpandBatch(std::string(kBatchMaxBytes + 1, 'y'), 0);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "the pattern produces more than 4 MiB of addresses");

  // Text: the addresses found count, not the text around them; a repeated
  // address counts once.
  std::string text = "see http://a.example/1 and http://a.example/1, http://b.example/22";
  // 18 bytes for the first address and 19 for the second make 37, the exact limit.
  EXPECT_EQ(*ParseURLListWithin(text, 0, 37), (Strings{"http://a.example/1", "http://b.example/22"}));
  auto tooLong = ParseURLListWithin(text, 0, 36);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(), "the text holds more than 36 bytes of addresses");
  std::string big;
  for (int i = 0; i < 3000; ++i) big += "http://h.example/" + std::to_string(i) + "/" + std::string(2000, 'p') + " ";
  auto bigText = ParseURLListWithin(big, 0);
  // 3000 addresses of more than 2000 bytes each pass the count limit but come to about 6 MB, so
  // the byte cap decides, and it gives an error instead of a shortened list.
  ASSERT_FALSE(bigText);
  EXPECT_EQ(bigText.error().message(), "the text holds more than 4 MiB of addresses");
}
