/*
 * Compares the file name helpers with exact expected strings, mostly row by row from tables, and
 * runs the sanitiser over seeded random bytes as well. The helpers form a chain: a header or an
 * address yields a raw name, the path part is dropped, the rest is sanitised, and a media type may
 * supply the ending. The header parser is tested on raw output, since cleaning belongs to the
 * later steps. Making a name unique is tested apart from the disk, with a callback that says which
 * names are taken.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "internal/core/filename.hpp"
#include "support/tempdir.hpp"

using namespace vtl::core;

namespace {

using namespace std::string_literals;

// Both members are std::string rather than const char*, so a row written with the s suffix can
// carry a NUL byte into the function under test.
struct io {
  std::string in, want;
};

// Names made of nothing but dots, blanks and underscores fall back to "download". A reserved
// device name is recognised by the part before the first dot, in either case, and gets a leading
// underscore: "con.tar.gz" is changed, while "Console.txt" and "COM0.txt" are not.
TEST(SanitizeFileName, Table) {
  // The limit is 200 bytes, not characters, and the stem pays for it. 250 letters plus ".txt" keep
  // 196 + 4, and two-byte letters keep 98, because 98 * 2 + 4 = 200. In the "../../etc/passwd" row
  // the slashes first become underscores, then the stem ".._." loses its trailing dot before the
  // ending is put back.
  const io cases[] = {
      {"", "download"},
      {" . . ", "download"},
      {"___", "download"},
      {"._ _.", "download"},
      {"..", "download"},
      {"CON.txt", "_CON.txt"},
      {"con.tar.gz", "_con.tar.gz"},
      {"lpt9", "_lpt9"},
      {"Nul .txt", "_Nul.txt"},
      {"COM0.txt", "COM0.txt"},
      {"Console.txt", "Console.txt"},
      {"report:final?.pdf", "report_final_.pdf"},
      {"a\"b*c<d>e|f\\g/h", "a_b_c_d_e_f_g_h"},
      {"../../etc/passwd", ".._._etc_passwd"},  // "._etc_passwd" counts as the extension
      {"/etc/passwd", "_etc_passwd"},
      {"a\0b\x1f" "c\x7f.txt"s, "abc.txt"},
      {"a\u0085b\u009f.txt", "ab.txt"},  // C1 controls
      {"\x80x.txt", "x.txt"},             // a stray byte read as Latin-1 is a C1 control
      {"evil\u202Etxt.exe", "eviltxt.exe"},
      {"\u200Fa\u2066b\u2069.txt", "ab.txt"},
      {"  name.txt  ", "name.txt"},
      {"name.txt. . ", "name.txt"},
      {"name .txt", "name.txt"},
      {".bashrc", ".bashrc"},
      {"..txt", "download.txt"},
      {"caf\xe9.txt", "caf\u00e9.txt"},  // Latin-1 byte
      {"\u00a0name\u3000", "name"},
      {"tab\tin\nname", "tabinname"},
      {std::string(250, 'a') + ".txt", std::string(196, 'a') + ".txt"},
      // An extension over 16 bytes stays in the stem and is cut with it.
      {std::string(190, 'x') + "." + std::string(20, 'y'), std::string(190, 'x') + "." + std::string(9, 'y')},
      {[] { std::string s; for (int i = 0; i < 150; ++i) s += "\u00e9"; return s + ".txt"; }(),
       [] { std::string s; for (int i = 0; i < 98; ++i) s += "\u00e9"; return s + ".txt"; }()},
      {std::string(199, 'b') + " c.txt", std::string(196, 'b') + ".txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeFileName(c.in), c.want) << "input: " << c.in;
}

// Uses the converter as a validity check: it returns valid UTF-8 unchanged, while in other input
// each high byte grows to two bytes, so the strings differ. The Latin1ToUTF8 test below pins the
// behaviour this relies on.
bool validUTF8(const std::string& s) { return latin1ToUTF8(s) == s; }

// Whatever comes in, the result is a single harmless path element.
TEST(SanitizeFileName, NeverEscapesTheFolder) {
  // The s suffix matters on the entries with a NUL. Without it the string would end there, and
  // "..\0.." would test the same input as "..".
  std::vector<std::string> inputs = {"..",      "../",        "..\\..\\",   "/",        "\\",     "./.",
                                     ". .",     "\0"s,        "a/../../b",  "C:\\x",    "~/.ssh", "...",
                                     "..\0.."s, "\x80\xff/..", "aux.d/..",   "\xc0\xaf"};
  // A fixed seed makes a failing input come back on the next run. The standard fixes the numbers
  // mt19937 gives, and plain % keeps them equal across libraries, which a distribution object
  // would not promise.
  std::mt19937 rng(12345);
  // Holds the separate bytes of a two-byte letter and of U+202E, so random draws give whole
  // sequences as well as broken ones. The NUL counts as a member because of the s suffix.
  const std::string alphabet = "./\\ \0\x01:*?\"<>|_aC\xc3\xa9\xe2\x80\xae\x7f"s;
  for (int i = 0; i < 2000; ++i) {
    std::string s;
    // Lengths run from 0 to 23, so empty input is drawn too.
    int len = static_cast<int>(rng() % 24);
    for (int k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
    inputs.push_back(s);
  }
  // 1001 bytes, far over the limit, with nearly everything in the run of dots that trimming has to
  // deal with.
  inputs.push_back(std::string(1000, '.') + "x");
  for (const auto& in : inputs) {
    std::string out = SanitizeFileName(in);
    ASSERT_FALSE(out.empty()) << in;
    EXPECT_NE(out, ".");
    EXPECT_NE(out, "..");
    // The NUL is added as a char to a std::string, so find_first_of searches for it too. A plain
    // literal would end before it.
    EXPECT_EQ(out.find_first_of("/\\"s + '\0'), std::string::npos) << out;
    // The loop variable must be unsigned. With a signed char, the bytes of an accented letter
    // would be negative and fail the test for less than 32.
    for (unsigned char c : out) EXPECT_FALSE(c < 32 || c == 127) << out;
    // In UTF-8 these controls are 0xC2 followed by 0x80 to 0x9F. A following byte is at least 0x80
    // in valid text, so the upper bound is enough, and U+00A0 upwards passes.
    for (size_t k = 0; k + 1 < out.size(); ++k)  // no C1 control (U+0080..U+009F)
      EXPECT_FALSE(out[k] == '\xc2' && static_cast<unsigned char>(out[k + 1]) <= 0x9F) << out;
    EXPECT_LE(out.size(), 200u) << out;
    EXPECT_TRUE(validUTF8(out)) << out;
    // A second pass must change nothing. This catches steps in the wrong order, such as a cut to
    // length that leaves a blank at the end after trimming is over.
    EXPECT_EQ(SanitizeFileName(out), out) << "not stable for " << in;
  }
}

// The choice is made for the whole string: either it is valid UTF-8 and stays, or every byte is
// read as one Latin-1 character. That is why the three bytes of the surrogate come out as three
// characters.
TEST(Latin1ToUTF8, KeepsValidTextAndConvertsBytes) {
  EXPECT_EQ(latin1ToUTF8("plain"), "plain");
  EXPECT_EQ(latin1ToUTF8("\u00e9t\u00e9"), "\u00e9t\u00e9");
  EXPECT_EQ(latin1ToUTF8("\xe9t\xe9"), "\u00e9t\u00e9");
  EXPECT_EQ(latin1ToUTF8("\xed\xa0\x80"), "\u00ed\u00a0\u0080");  // an encoded surrogate is not UTF-8
  EXPECT_EQ(latin1ToUTF8("\xc0\xaf"), "\u00c0\u00af");              // nor is an overlong slash
}

// The filename* form wins wherever it stands. When its escapes are broken or its value is empty,
// the plain filename is used instead.
TEST(ParseContentDisposition, Table) {
  // Escapes in a plain filename are decoded only if the whole value works out: "50%off" has a bad
  // escape and "%FF" gives invalid UTF-8, so both stay as written. A blank between two encoded
  // words is dropped, but one between text and an encoded word is kept. A backslash escapes a
  // quote or another backslash, so "\q" keeps its backslash.
  const io cases[] = {
      {"", ""},
      {"   ", ""},
      {"inline", ""},
      {"attachment; filename*=UTF-8''na%C3%AFve%20file.txt; filename=\"fallback.txt\"", "na\u00efve file.txt"},
      {"attachment; filename=\"fallback.txt\"; filename*=utf-8''%E2%82%AC%20rates.pdf", "\u20ac rates.pdf"},
      {"attachment; filename*=iso-8859-1'en'%A3%20rates.txt", "\u00a3 rates.txt"},
      {"attachment; filename*=''%41+b.txt", "A+b.txt"},
      {"attachment; filename*=%41.txt", "A.txt"},
      {"attachment; filename*=UTF-8''%ZZ.txt; filename=\"plain.txt\"", "plain.txt"},
      {"attachment; filename*=UTF-8''; filename=\"plain.txt\"", "plain.txt"},
      {"attachment; filename=\"caf\xe9.txt\"", "caf\u00e9.txt"},
      {"attachment; filename=\"=?UTF-8?B?w6lsw6h2ZS5wZGY=?=\"", "\u00e9l\u00e8ve.pdf"},
      {"attachment; filename=\"=?ISO-8859-1?Q?caf=E9_menu.txt?=\"", "caf\u00e9 menu.txt"},
      {"attachment; filename=\"=?utf-8?q?a?= =?utf-8?q?b?=.txt\"", "ab.txt"},
      {"attachment; filename=\"x =?utf-8?q?y?=\"", "x y"},
      {"attachment; filename=\"=?windows-1251?B?7/Do4uXyLnR4dA==?=\"", "\u043f\u0440\u0438\u0432\u0435\u0442.txt"},
      {"attachment; filename=\"=?Shift_JIS?B?k/qWe4zqLnR4dA==?=\"", "\u65e5\u672c\u8a9e.txt"},
      {"attachment; filename=\"=?x-no-such-set?Q?abc?=\"", "=?x-no-such-set?Q?abc?="},
      {"attachment; filename=\"=?utf-8?X?abc?= tail\"", "=?utf-8?X?abc?= tail"},
      {"attachment; filename=\"a \\\"quoted\\\" name.txt\"", "a \"quoted\" name.txt"},
      {"attachment; filename=\"back\\\\slash\\q.txt\"", "back\\slash\\q.txt"},
      {"attachment; filename=\"semi;colon.txt\"", "semi;colon.txt"},
      {"attachment; filename=\"unterminated.txt", "unterminated.txt"},
      {"attachment; filename=plain.txt ; size=5", "plain.txt"},
      {"attachment;filename=tight.txt", "tight.txt"},
      {"attachment; FileName=\"upper.txt\"", "upper.txt"},
      {"attachment; flag; filename=after-flag.txt", "after-flag.txt"},
      {"attachment; name=x; filename=first.txt; filename=second.txt", "first.txt"},
      {"attachment; filename=\"100%25.txt\"", "100%.txt"},
      {"attachment; filename=\"na%C3%AFve.txt\"", "na\u00efve.txt"},
      {"attachment; filename=\"50%off.txt\"", "50%off.txt"},
      {"attachment; filename=\"%FF.txt\"", "%FF.txt"},
      {"attachment; filename=\"../../etc/passwd\"", "../../etc/passwd"},  // not sanitised here
  };
  for (const auto& c : cases) EXPECT_EQ(ParseContentDisposition(c.in), c.want) << "header: " << c.in;
}

TEST(SplitDispositionParams, NamesLoweredFirstWins) {
  auto m = splitDispositionParams("form-data; Name=\"a\"; NAME=b; =x; size = 12 ; empty=");
  // The size is checked before the lookups because m[...] would insert a missing name. "=x" has no
  // name and is dropped, "empty=" is kept with an empty value, and the second NAME does not
  // replace the first.
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m["name"], "a");
  EXPECT_EQ(m["size"], "12");
  EXPECT_EQ(m["empty"], "");
  // The first piece is taken as the disposition type even when it looks like a parameter, so
  // nothing is left to split.
  EXPECT_TRUE(splitDispositionParams("filename=no-type.txt").empty());
}

TEST(CleanMime, Table) {
  const io cases[] = {
      {" Text/HTML ; charset=UTF-8", "text/html"},
      {"application/pdf", "application/pdf"},
      {"", ""},
      {";x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanMime(c.in), c.want) << c.in;
  EXPECT_EQ(extForMime("application/x-zip-compressed"), ".zip");
  EXPECT_EQ(extForMime("audio/x-mpegurl"), ".m3u8");
  // The generic type says nothing about the content, so it yields no ending and a caller keeps the
  // name it has.
  EXPECT_EQ(extForMime("application/octet-stream"), "");
}

TEST(NameFromURL, Table) {
  // A filled query parameter is used before the host name, and "+" means a blank there. Path
  // escapes are decoded before the last element is taken, so "..%2F..%2Fetc%2Fpasswd" gives
  // "passwd", whereas a slash decoded from a query value becomes an underscore. An address that
  // cannot be parsed gives "download".
  const io cases[] = {
      {"http://h/path/file%20name.zip?x=1", "file name.zip"},
      {"https://h/a/b/", "b"},
      {"http://h/?filename=a.pdf&file=b.pdf", "a.pdf"},
      {"http://h/?file=&name=c.txt", "c.txt"},
      {"http://h/?title=My+Video", "My Video"},
      {"http://h/?fn=x%2Fy.bin", "x_y.bin"},
      {"http://example.com:8080/", "example.com"},
      {"http://example.com", "example.com"},
      {"http://user:pw@host.example/", "host.example"},
      {"http://[::1]:8080/", "__1"},
      {"http://h/a/..%2F..%2Fetc%2Fpasswd", "passwd"},
      {"http://h/CON", "_CON"},
      {"http://h/x#frag/y.zip", "x"},
      {"ftp://h/pub/file.iso", "file.iso"},
      {"ftp://h/pub/big.bin;type=i", "big.bin"},  // a transfer option, not part of the name
      {"FTP://h/pub/notes.txt;Type=A", "notes.txt"},
      {"http://h/a;type=i", "a;type=i"},  // only FTP gives the suffix that meaning
      {"http://h/%zz", "download"},
      {"http://h:port/x", "download"},
      {"http://h/a\x01.txt", "download"},
      {"", "download"},
  };
  for (const auto& c : cases) EXPECT_EQ(NameFromURL(c.in), c.want) << "url: " << c.in;
}

// Initialised by position: header, address, media type, then the expected name. The first three
// follow the argument order of PickFileName.
struct pickCase {
  std::string disposition, url, type, want;
};

TEST(PickFileName, Table) {
  // For a name from the address, the media type replaces a script or page ending, so "get.php"
  // becomes "get.zip", but text/html leaves it alone. A header name keeps its own ending, even
  // ".php", and gains one only when it has none. The ".com" of a host does not count as an ending.
  // A header name that ends in a slash gives "download", not the name in the address.
  const pickCase cases[] = {
      {"", "http://h/download.php?file=report.pdf", "application/pdf", "report.pdf"},
      {"", "http://h/get.php?id=5", "application/zip", "get.zip"},
      {"", "http://h/get.php", "text/html; charset=utf-8", "get.php"},
      {"", "http://example.com", "text/html", "example.com.html"},
      {"", "http://example.com:8080/", "application/pdf", "example.com.pdf"},
      {"", "http://h/files/archive", "application/zip", "archive.zip"},
      {"", "http://h/files/a%20b.iso", "application/octet-stream", "a b.iso"},
      {"", "http://h/dl?name=dir%2Fsub%2Fx.tar.gz", "application/gzip", "x.tar.gz"},
      {"", "http://h/dl?name=noDot&fn=y.mp3", "audio/mpeg", "y.mp3"},
      {"", "http://h/page.HTML", "application/pdf", "page.pdf"},
      {"", "http://h/video.mp4?x=1", "video/mp4", "video.mp4"},
      {"", "http://h/x.bin", "", "x.bin"},
      {"", "ftp://h/pub/x.bin;type=i", "", "x.bin"},
      {"", "http://h/%zz", "application/pdf", "download.pdf"},
      {"attachment; filename=\"report.php\"", "http://h/x", "application/pdf", "report.php"},
      {"attachment; filename=\"noext\"", "http://h/x", "application/pdf", "noext.pdf"},
      {"attachment; filename=\"..\\..\\evil.exe\"", "http://h/x", "", "evil.exe"},
      {"attachment; filename=\"/etc/passwd\"", "http://h/x", "", "passwd"},
      {"attachment; filename=\"../../x.pdf\"", "http://h/x", "", "x.pdf"},
      {"attachment; filename=\"dir/\"", "http://h/x", "", "download"},
      {"attachment; filename*=UTF-8''..%2F..%2Fsecret.txt", "http://h/x", "", "secret.txt"},
      {"attachment; filename=\"a:b?.txt\"", "http://h/x", "", "a_b_.txt"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PickFileName(c.disposition, c.url, c.type), c.want)
        << "disposition: " << c.disposition << " url: " << c.url << " type: " << c.type;
}

TEST(UniqueName, Table) {
  struct uc {
    std::string name;
    std::set<std::string> taken;
    std::string want;
  };
  // The number goes before the ending, and ".tar.gz" counts as one ending. A leading dot, a very
  // long last part or a dot in a folder name does not start an ending, so there the number goes
  // last.
  const uc cases[] = {
      {"a.txt", {}, "a.txt"},
      {"a.txt", {"a.txt"}, "a (1).txt"},
      {"a.txt", {"a.txt", "a (1).txt", "a (2).txt"}, "a (3).txt"},
      {"a.tar.gz", {"a.tar.gz"}, "a (1).tar.gz"},
      {"A.TAR.GZ", {"A.TAR.GZ"}, "A (1).TAR.GZ"},
      {".bashrc", {".bashrc"}, ".bashrc (1)"},
      {"noext", {"noext"}, "noext (1)"},
      {"x.verylongextension1", {"x.verylongextension1"}, "x.verylongextension1 (1)"},
      {"dir.v2/file", {"dir.v2/file"}, "dir.v2/file (1)"},
  };
  for (const auto& c : cases) {
    // The callback answers true for a name in use. uniqueName has to ask again for each candidate,
    // as the row with "(1)" and "(2)" taken shows.
    auto got = uniqueName(c.name, [&](const std::string& n) { return c.taken.count(n) > 0; });
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// "a (<digits>).txt" or "a.txt"
bool numbered(const std::string& n) {
  if (n == "a.txt") return true;
  // The fixed parts take 3 + 5 = 8 characters. Requiring more than 8 ensures at least one
  // character between them and keeps the subtraction below from wrapping.
  if (!n.starts_with("a (") || !n.ends_with(").txt") || n.size() <= 8) return false;
  // For "a (12).txt", 10 characters long, this takes 2 characters from position 3, which is "12".
  std::string mid = n.substr(3, n.size() - 8);
  return mid.find_first_not_of("0123456789") == std::string::npos;
}

// With this callback each counted name is in use, so the search must give up counting at some
// point and switch to eight random hex digits.
TEST(UniqueName, RandomSuffixWhenEveryNumberIsTaken) {
  auto got = uniqueName("a.txt", numbered);
  // An ASSERT, because substr(3, 8) below throws if the string is shorter than 3 characters.
  ASSERT_EQ(got.size(), std::string("a (12345678).txt").size()) << got;
  EXPECT_TRUE(got.starts_with("a (") && got.ends_with(").txt")) << got;
  EXPECT_EQ(got.substr(3, 8).find_first_not_of("0123456789abcdef"), std::string::npos) << got;
  // Eight hex digits can happen to be all decimal, and the callback would call such a name taken.
  // The result must therefore hold at least one letter.
  EXPECT_FALSE(numbered(got));
}

TEST(FileSize, ExistingAndMissing) {
  vtl::test::TempDir dir;
  vtl::test::spit(dir.file("f"), "hello");
  EXPECT_EQ(fileSize(dir.file("f")), 5);
  // A missing file gives -1, which cannot be mistaken for the size of a file.
  EXPECT_EQ(fileSize(dir.file("missing")), -1);
}

}  // namespace
