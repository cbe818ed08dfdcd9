#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "internal/base/context.hpp"
#include "internal/model/checksum.hpp"
#include "support/layers.hpp"
#include "support/tempdir.hpp"

using vtl::base::Context;

namespace {

const std::string kSha256Abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Changes ASCII letters only, so the digits of a digest pass through as they are.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// With no name the digit count picks the algorithm: 32 is md5, 40 sha1, 64 sha256, 128 sha512. A
// name is followed by : or =, ignores case, may contain a dash as in sha-256, and must agree with
// the count. White space between the digits is dropped.
TEST(ParseChecksum, Forms) {
  struct pc {
    std::string in;
    std::optional<ParsedChecksum> want;
  };
  const std::string h32(32, 'a'), h40(40, 'b'), h64(64, 'c'), h128(128, 'd');
  const pc cases[] = {
      {"", std::nullopt},
      {"   \n", std::nullopt},
      {"sha-256: " + upper(kSha256Abc), ParsedChecksum{"sha256", kSha256Abc}},
      {h64, ParsedChecksum{"sha256", h64}},
      {h40, ParsedChecksum{"sha1", h40}},
      {h32, ParsedChecksum{"md5", h32}},
      {h128, ParsedChecksum{"sha512", h128}},
      {"  MD5=" + upper(h32) + "  ", ParsedChecksum{"md5", h32}},
      {"SHA1 : " + h40, ParsedChecksum{"sha1", h40}},
      {"sha512:" + h128, ParsedChecksum{"sha512", h128}},
      {"md5=" + h64, std::nullopt},             // name and length disagree
      {"crc32:" + h32, std::nullopt},           // a name that is no algorithm never matches
      {h64.substr(0, 63) + "g", std::nullopt},  // not hexadecimal
      {std::string(33, 'a'), std::nullopt},     // no algorithm has 33 digits
      {h32.substr(0, 16) + " \n\t" + h32.substr(16), ParsedChecksum{"md5", h32}},
      // A separator at position 8 or later is no prefix, so the text must be hex.
      {"sha256xx:" + h64, std::nullopt},
      {"sha-512-x=" + h128, std::nullopt},
      // ":" is looked for first, "=" only when ":" does not qualify.
      {"sha1=" + h40.substr(0, 10) + ":" + h40.substr(10), std::nullopt},
      {":" + h32, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseChecksum(c.in);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.in;
    // Both sides are tested because a failed EXPECT does not end the loop, and reading an empty
    // optional is undefined.
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.in;
    }
  }
}

TEST(Hash, KnownVectors) {
  struct hv {
    const char* algo;
    std::string input, want;
  };
  const hv cases[] = {
      {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"SHA256", "abc", kSha256Abc},
      {"sha512", "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    auto h = newHash(c.algo);
    ASSERT_TRUE(h) << c.algo;
    // Fed in pieces: the digest must not depend on how the bytes arrive.
    for (char ch : c.input) h->update(&ch, 1);
    EXPECT_EQ(h->finalHex(), c.want) << c.algo;
  }
  EXPECT_FALSE(newHash("crc32"));
  // Sizes are in bytes, half the number of hex digits; an unknown name gives 0.
  EXPECT_EQ(digestSize("SHA512"), 64);
  EXPECT_EQ(digestSize("md5"), 16);
  EXPECT_EQ(digestSize("sha3"), 0);
  // The length is given because the text starts with a zero byte, where a plain C string would
  // end.
  EXPECT_EQ(hexLower(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(HashFile, DigestOfAFileAcrossBlocks) {
  vtl::test::TempDir dir;
  // A million 'a's is a standard vector; three and a bit blocks exercise the
  // block boundary.
  std::string data(1'000'000, 'a');
  vtl::test::spit(dir.file("m"), data);
  auto ctx = Context::background();
  auto r = hashFile(*ctx, dir.file("m"), "sha256");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  // 3 MiB and 17 bytes, so the size is no multiple of a large power of two. The expected digest
  // comes from one single update, which shows that reading in blocks changes nothing.
  std::string big((3 << 20) + 17, 'x');
  vtl::test::spit(dir.file("big"), big);
  auto whole = newHash("md5");
  whole->update(big.data(), big.size());
  auto rb = hashFile(*ctx, dir.file("big"), "md5");
  ASSERT_TRUE(rb);
  EXPECT_EQ(*rb, whole->finalHex());
}

TEST(HashFile, Failures) {
  vtl::test::TempDir dir;
  vtl::test::spit(dir.file("f"), "abc");
  auto ctx = Context::background();
  auto unknown = hashFile(*ctx, dir.file("f"), "crc32");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown checksum type crc32");
  auto missing = hashFile(*ctx, dir.file("nope"), "md5");
  ASSERT_FALSE(missing);
  // The errno stays readable in the error, so a caller can tell a missing file from other
  // failures.
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);
  auto folder = hashFile(*ctx, dir.path(), "md5");
  EXPECT_FALSE(folder);  // reading a folder fails
}

TEST(HashStream, CancellationStopsWithinOneBlock) {
  auto ctx = Context::withCancel(Context::background());
  int blocks = 0;
  // An endless stream that cancels the hash while the second block is read.
  HashReadFn endless = [&](char* buf, size_t cap) -> vtl::base::Result<size_t> {
    if (++blocks == 2) ctx->cancel();
    std::fill(buf, buf + cap, 'z');
    // The buffer is filled each time, so the data has no end and the cancel must stop the loop.
    return cap;
  };
  auto r = hashStream(*ctx, endless, "sha1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(vtl::base::ErrCancelled));
  // The cancel made during the second read is noticed before a third one starts.
  EXPECT_EQ(blocks, 2);
}

TEST(HashStream, ReadErrorIsReturned) {
  auto ctx = Context::background();
  auto failing = [](char*, size_t) -> vtl::base::Result<size_t> { return vtl::base::Error::make("disk gone"); };
  auto r = hashStream(*ctx, failing, "md5");
  ASSERT_FALSE(r);
  // The reader's error arrives with its text unchanged, without a prefix.
  EXPECT_EQ(r.error().message(), "disk gone");
}

TEST(HashFile, CancelledBeforeStart) {
  vtl::test::TempDir dir;
  vtl::test::spit(dir.file("f"), "abc");
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  auto r = hashFile(*ctx, dir.file("f"), "md5");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(vtl::base::ErrCancelled));
}

TEST(ChecksumMatches, IgnoresCaseAndSurroundingSpace) {
  EXPECT_TRUE(checksumMatches("  " + upper(kSha256Abc) + "\n", kSha256Abc));
  // One digit short: 63 digits must not match the tail of the full digest.
  EXPECT_FALSE(checksumMatches(kSha256Abc.substr(1), kSha256Abc));
  EXPECT_FALSE(checksumMatches(std::string(64, '0'), kSha256Abc));
}

}  // namespace
