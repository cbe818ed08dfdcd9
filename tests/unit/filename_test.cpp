/*
 * Checks how a download gets its file name from a Content-Disposition header, an address and a
 * MIME type, and how that name is made fit for a folder. Parsing returns the name as the header
 * gives it, with any path still in place; PickFileName then weighs header, address and type, cuts
 * paths and cleans the result. The cleaning rules are tested alone, first with fixed rows and then
 * with random bytes. Numbering a name that is already taken and reading a file's size close the
 * set. Most tests are tables, so a new rule is usually one new row.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "internal/model/filename.hpp"
#include "support/layers.hpp"
#include "support/tempdir.hpp"


namespace {

using namespace std::string_literals;

// One table row: the text handed in and the result expected. Both are std::string, not char
// pointers, so that a row written with the s suffix can carry a NUL byte and keep what follows it.
struct io {
  std::string in, want;
};

TEST(SanitizeFileName, Table) {
  // The length limit counts bytes and the extension survives the cut: 250 letters plus ".txt"
  // become 196 + 4 = 200 bytes. Cuts fall between characters: 150 two-byte letters leave room for
  // 196 / 2 = 98 of them. With 190 x, a dot and 20 y, the long ending gets no protection, so 190 +
  // 1 + 9 = 200 bytes remain. A reserved device name gets "_" in front whatever its case or
  // extension, yet COM0 and Console are left alone. A name with nothing left but dots, blanks and
  // underscores becomes "download".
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
  // EXPECT lets the loop go on after a failing row, so one run reports each broken rule; the input
  // is printed because rows have no names.
  for (const auto& c : cases) EXPECT_EQ(SanitizeFileName(c.in), c.want) << "input: " << c.in;
}

// Works because latin1ToUTF8 returns valid UTF-8 unchanged and otherwise turns each byte from 0x80
// up into two bytes. Invalid text holds at least one such byte, so it comes back longer and the
// comparison fails. The check is therefore only as good as that function, which has its own test
// further down.
bool validUTF8(const std::string& s) { return latin1ToUTF8(s) == s; }

// Whatever comes in, the result is a single harmless path element.
TEST(SanitizeFileName, NeverEscapesTheFolder) {
  // The entries with a NUL need the s suffix: without it the string would end at the NUL, and "\0"
  // would be just another empty input. The last entry is an overlong encoding of "/", which must
  // not turn back into a separator.
  std::vector<std::string> inputs = {"..",      "../",        "..\\..\\",   "/",        "\\",     "./.",
                                     ". .",     "\0"s,        "a/../../b",  "C:\\x",    "~/.ssh", "...",
                                     "..\0.."s, "\x80\xff/..", "aux.d/..",   "\xc0\xaf"};
  // The seed is fixed and the standard defines the number sequence of mt19937, so a failing input
  // comes up again in each run. Plain % keeps that true, whereas the library's distributions may
  // differ between implementations.
  std::mt19937 rng(12345);
  // Bytes are drawn one at a time, so the multi-byte characters in here (U+00E9 and U+202E) mostly
  // arrive torn, which yields invalid UTF-8, and now and then whole. The s suffix keeps the NUL
  // and all that follows it in the alphabet.
  const std::string alphabet = "./\\ \0\x01:*?\"<>|_aC\xc3\xa9\xe2\x80\xae\x7f"s;
  for (int i = 0; i < 2000; ++i) {
    std::string s;
    // Lengths run from 0 to 23, so the empty name is drawn as well. The short lengths make names
    // built from nothing but dots, blanks and separators likely.
    int len = static_cast<int>(rng() % 24);
    for (int k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
    inputs.push_back(s);
  }
  // The random names are far below the length limit, so this one brings the cut together with a
  // long run of dots.
  inputs.push_back(std::string(1000, '.') + "x");
  for (const auto& in : inputs) {
    std::string out = SanitizeFileName(in);
    // An empty result ends the whole test, since the folder itself would then be the target; the
    // checks below report and carry on.
    ASSERT_FALSE(out.empty()) << in;
    EXPECT_NE(out, ".");
    EXPECT_NE(out, "..");
    // Adding '\0' to a std::string gives a set of three characters. Written inside a plain
    // literal, the NUL would end the set and never be searched for.
    EXPECT_EQ(out.find_first_of("/\\"s + '\0'), std::string::npos) << out;
    // The loop variable is unsigned because a plain char may be signed: the bytes of "é" would
    // then be negative and count as being below 32.
    for (unsigned char c : out) EXPECT_FALSE(c < 32 || c == 127) << out;
    // In UTF-8 the C1 controls are the byte 0xC2 followed by 0x80 to 0x9F, while 0xC2 0xA0 and
    // above are ordinary characters. Writing k + 1 < size() instead of k < size() - 1 avoids the
    // unsigned wrap on an empty string.
    for (size_t k = 0; k + 1 < out.size(); ++k)  // no C1 control (U+0080..U+009F)
      EXPECT_FALSE(out[k] == '\xc2' && static_cast<unsigned char>(out[k + 1]) <= 0x9F) << out;
    // The limit is in bytes, not characters, as in the table above.
    EXPECT_LE(out.size(), 200u) << out;
    EXPECT_TRUE(validUTF8(out)) << out;
    // Cleaning a clean name must change nothing. This catches steps done in the wrong order, for
    // example a cut to 200 bytes that leaves a blank or a dot at the end which a second pass would
    // then strip.
    EXPECT_EQ(SanitizeFileName(out), out) << "not stable for " << in;
  }
}

// The choice is made for the whole text, not byte by byte: if it is valid UTF-8 it stays, and if
// not, each byte is taken as one Latin-1 character. That is why the three bytes of the encoded
// surrogate come out as three characters.
TEST(Latin1ToUTF8, KeepsValidTextAndConvertsBytes) {
  EXPECT_EQ(latin1ToUTF8("plain"), "plain");
  EXPECT_EQ(latin1ToUTF8("\u00e9t\u00e9"), "\u00e9t\u00e9");
  // 0xE9 would open a three-byte sequence, but "t" cannot continue it, so the text is not UTF-8
  // and both bytes become U+00E9.
  EXPECT_EQ(latin1ToUTF8("\xe9t\xe9"), "\u00e9t\u00e9");
  EXPECT_EQ(latin1ToUTF8("\xed\xa0\x80"), "\u00ed\u00a0\u0080");  // an encoded surrogate is not UTF-8
  EXPECT_EQ(latin1ToUTF8("\xc0\xaf"), "\u00c0\u00af");              // nor is an overlong slash
}

TEST(ParseContentDisposition, Table) {
  // A usable filename* wins over filename wherever it stands. An unknown charset, a bad escape, an
  // empty value or a stray quote drops it, and the plain name takes over. Blanks between two
  // encoded words vanish, so "a" and "b" join to "ab.txt", but a blank between plain text and a
  // word stays, giving "x y". In a plain name "100%25.txt" becomes "100%.txt", while "%FF.txt"
  // stays because 0xFF alone is not UTF-8. A backslash before the percent sign also stops the
  // decoding.
  const io cases[] = {
      {"", ""},
      {"   ", ""},
      {"attachment; filename*=UTF-8''na%C3%AFve%20file.txt; filename=\"fallback.txt\"", "na\u00efve file.txt"},
      {"attachment; filename*=iso-8859-1'en'%A3%20rates.txt", "\u00a3 rates.txt"},
      {"attachment; filename*=windows-1251''%EF%F0%E8.txt", "\u043f\u0440\u0438.txt"},
      {"attachment; filename*=x-no-such-set''abc.txt; filename=\"plain.txt\"", "plain.txt"},
      {"attachment; filename*=UTF-8''%ZZ.txt; filename=\"plain.txt\"", "plain.txt"},
      {"attachment; filename*=UTF-8''; filename=\"plain.txt\"", "plain.txt"},
      {"attachment; filename*=UTF-8''a'b.txt; filename=\"plain.txt\"", "plain.txt"},
      {"attachment; filename=\"caf\xe9.txt\"", "caf\u00e9.txt"},
      {"attachment; filename=\"=?UTF-8?B?w6lsw6h2ZS5wZGY=?=\"", "\u00e9l\u00e8ve.pdf"},
      {"attachment; filename=\"=?ISO-8859-1?Q?caf=E9_menu.txt?=\"", "caf\u00e9 menu.txt"},
      {"attachment; filename=\"=?utf-8?q?a?= =?utf-8?q?b?=.txt\"", "ab.txt"},
      {"attachment; filename=\"x =?utf-8?q?y?=\"", "x y"},
      {"attachment; filename=\"=?windows-1251?B?7/Do4uXyLnR4dA==?=\"", "\u043f\u0440\u0438\u0432\u0435\u0442.txt"},
      {"attachment; filename=\"=?Shift_JIS?B?k/qWe4zqLnR4dA==?=\"", "\u65e5\u672c\u8a9e.txt"},
      {"attachment; filename=\"=?x-no-such-set?Q?abc?=\"", "=?x-no-such-set?Q?abc?="},
      {"attachment; filename=\"=?utf-8?X?abc?= tail\"", "=?utf-8?X?abc?= tail"},
      {"attachment; filename=\"back\\\\slash\\q.txt\"", "back\\slashq.txt"},
      {"attachment; filename=plain.txt ; size=5", "plain.txt"},
      {"attachment;filename=tight.txt", "tight.txt"},
      {"attachment; filename=\"a.txt\";", "a.txt"},  // a trailing ";" is common and harmless
      {"attachment; filename=\"100%25.txt\"", "100%.txt"},
      {"attachment; filename=\"50%off.txt\"", "50%off.txt"},
      {"attachment; filename=\"%FF.txt\"", "%FF.txt"},
      {"attachment; filename=\"\\%41.txt\"", "%41.txt"},
      {"attachment; filename=\"../../etc/passwd\"", "../../etc/passwd"},  // not sanitised here
      {"attachment; filename=\"\"; filename*=UTF-8''x.txt", "x.txt"},
      {"attachment; filename=", ""},
      {"attachment; filename=a/b.txt", ""},  // "/" is no token character
  };
  // The header is printed on failure since it is the only thing that tells the rows apart.
  for (const auto& c : cases) EXPECT_EQ(ParseContentDisposition(c.in), c.want) << "header: " << c.in;
}

// The published Content-Disposition suite (greenbytes.de/tech/tc2231), case
// by case. "" is a header, or a parameter, that must be ignored. Where this
// program decodes more than the suite asks (percent escapes in a plain
// filename, RFC 2047 words, raw UTF-8), the row says so.
TEST(ParseContentDisposition, PublishedSuite) {
  // The code is the name of the case in the suite; it is printed on a failure, so the row can be
  // found without comparing long headers.
  struct suiteCase {
    const char* code;
    std::string header, want;
  };
  // Numbered pieces are joined by number, not by position: *1="bar" before *0="foo" gives
  // "foobar". Counting must start at 0 and stops at a gap, so *0 and *2 give "foo", and "*01" does
  // not count as 1. A complete filename* beats numbered pieces. Two plain filename parameters void
  // the header instead of the first one winning. A raw byte such as 0xE4 is accepted inside quotes
  // but not in an unquoted value. A blank before "*" is refused, one after it is not.
  const suiteCase cases[] = {
      {"inlonly", "inline", ""},
      {"inlonlyquoted", "\"inline\"", ""},
      {"inlwithasciifilename", "inline; filename=\"foo.html\"", "foo.html"},
      {"inlwithfnattach", "inline; filename=\"Not an attachment!\"", "Not an attachment!"},
      {"inlwithasciifilenamepdf", "inline; filename=\"foo.pdf\"", "foo.pdf"},
      {"attonly", "attachment", ""},
      {"attonlyquoted", "\"attachment\"", ""},
      {"attonly403", "attachment", ""},
      {"attonlyucase", "ATTACHMENT", ""},
      {"attwithasciifilename", "attachment; filename=\"foo.html\"", "foo.html"},
      {"attwithasciifilename25", "attachment; filename=\"0000000000111111111122222\"", "0000000000111111111122222"},
      {"attwithasciifilename35", "attachment; filename=\"00000000001111111111222222222233333\"",
       "00000000001111111111222222222233333"},
      {"attwithasciifnescapedchar", "attachment; filename=\"f\\oo.html\"", "foo.html"},
      {"attwithasciifnescapedquote", "attachment; filename=\"\\\"quoting\\\" tested.html\"", "\"quoting\" tested.html"},
      {"attwithquotedsemicolon", "attachment; filename=\"Here's a semicolon;.html\"", "Here's a semicolon;.html"},
      {"attwithfilenameandextparam", "attachment; foo=\"bar\"; filename=\"foo.html\"", "foo.html"},
      {"attwithfilenameandextparamescaped", "attachment; foo=\"\\\"\\\\\";filename=\"foo.html\"", "foo.html"},
      {"attwithasciifilenameucase", "attachment; FILENAME=\"foo.html\"", "foo.html"},
      {"attwithasciifilenamenq", "attachment; filename=foo.html", "foo.html"},
      {"attwithtokfncommanq", "attachment; filename=foo,bar.html", ""},
      // Lenient: a ";" that ends the header is tolerated (the suite ignores
      // the header; browsers take the name).
      {"attwithasciifilenamenqs", "attachment; filename=foo.html ;", "foo.html"},
      {"attemptyparam", "attachment; ;filename=foo", ""},
      {"attwithasciifilenamenqws", "attachment; filename=foo bar.html", ""},
      {"attwithfntokensq", "attachment; filename='foo.bar'", "'foo.bar'"},
      {"attwithisofnplain", "attachment; filename=\"foo-\xe4.html\"", "foo-\u00e4.html"},
      // Lenient: raw UTF-8 is read as UTF-8 (the suite: "foo-Ã¤.html").
      {"attwithutf8fnplain", "attachment; filename=\"foo-\xc3\xa4.html\"", "foo-\u00e4.html"},
      // Lenient: percent escapes in a plain filename are decoded (the suite
      // keeps them).
      {"attwithfnrawpctenca", "attachment; filename=\"foo-%41.html\"", "foo-A.html"},
      {"attwithfnusingpct", "attachment; filename=\"50%.html\"", "50%.html"},
      {"attwithfnrawpctencaq", "attachment; filename=\"foo-%\\41.html\"", "foo-%41.html"},
      {"attwithnamepct", "attachment; name=\"foo-%41.html\"", ""},
      // Lenient, as attwithfnrawpctenca (the suite: "ä-%41.html").
      {"attwithfilenamepctandiso", "attachment; filename=\"\xe4-%41.html\"", "\u00e4-A.html"},
      // Lenient, as attwithfnrawpctenca (the suite keeps the escapes).
      {"attwithfnrawpctenclong", "attachment; filename=\"foo-%c3%a4-%e2%82%ac.html\"", "foo-\u00e4-\u20ac.html"},
      {"attwithasciifilenamews1", "attachment; filename =\"foo.html\"", "foo.html"},
      {"attwith2filenames", "attachment; filename=\"foo.html\"; filename=\"bar.html\"", ""},
      {"attfnbrokentoken", "attachment; filename=foo[1](2).html", ""},
      {"attfnbrokentokeniso", "attachment; filename=foo-\xe4.html", ""},
      {"attfnbrokentokenutf", "attachment; filename=foo-\xc3\xa4.html", ""},
      {"attmissingdisposition", "filename=foo.html", ""},
      {"attmissingdisposition2", "x=y; filename=foo.html", ""},
      {"attmissingdisposition3", "\"foo; filename=bar;baz\"; filename=qux", ""},
      {"attmissingdisposition4", "filename=foo.html, filename=bar.html", ""},
      {"emptydisposition", "; filename=foo.html", ""},
      {"doublecolon", ": inline; attachment; filename=foo.html", ""},
      {"attandinline", "inline; attachment; filename=foo.html", ""},
      {"attandinline2", "attachment; inline; filename=foo.html", ""},
      {"attbrokenquotedfn", "attachment; filename=\"foo.html\".txt", ""},
      {"attbrokenquotedfn2", "attachment; filename=\"bar", ""},
      {"attbrokenquotedfn3", "attachment; filename=foo\"bar;baz\"qux", ""},
      {"attmultinstances", "attachment; filename=foo.html, attachment; filename=bar.html", ""},
      {"attmissingdelim", "attachment; foo=foo filename=bar", ""},
      {"attmissingdelim2", "attachment; filename=bar foo=foo ", ""},
      {"attmissingdelim3", "attachment filename=bar", ""},
      {"attreversed", "filename=foo.html; attachment", ""},
      {"attconfusedparam", "attachment; xfilename=foo.html", ""},
      // The path is dropped when the name is chosen (PickFileName).
      {"attabspath", "attachment; filename=\"/foo.html\"", "/foo.html"},
      {"attabspathwin", "attachment; filename=\"\\\\foo.html\"", "\\foo.html"},
      {"attcdate", "attachment; creation-date=\"Wed, 12 Feb 1997 16:29:51 -0500\"", ""},
      {"attmdate", "attachment; modification-date=\"Wed, 12 Feb 1997 16:29:51 -0500\"", ""},
      {"dispext", "foobar", ""},
      {"dispextbadfn", "attachment; example=\"filename=example.txt\"", ""},
      {"attwithisofn2231iso", "attachment; filename*=iso-8859-1''foo-%E4.html", "foo-\u00e4.html"},
      {"attwithfn2231utf8", "attachment; filename*=UTF-8''foo-%c3%a4-%e2%82%ac.html", "foo-\u00e4-\u20ac.html"},
      {"attwithfn2231noc", "attachment; filename*=''foo-%c3%a4-%e2%82%ac.html", ""},
      // Kept as sent (decomposed); only a Windows target needs it composed.
      {"attwithfn2231utf8comp", "attachment; filename*=UTF-8''foo-a%cc%88.html", "foo-a\u0308.html"},
      {"attwithfn2231utf8-bad", "attachment; filename*=iso-8859-1''foo-%c3%a4-%e2%82%ac.html", ""},
      {"attwithfn2231iso-bad", "attachment; filename*=utf-8''foo-%E4.html", ""},
      {"attwithfn2231ws1", "attachment; filename *=UTF-8''foo-%c3%a4.html", ""},
      {"attwithfn2231ws2", "attachment; filename*= UTF-8''foo-%c3%a4.html", "foo-\u00e4.html"},
      {"attwithfn2231ws3", "attachment; filename* =UTF-8''foo-%c3%a4.html", "foo-\u00e4.html"},
      {"attwithfn2231quot", "attachment; filename*=\"UTF-8''foo-%c3%a4.html\"", ""},
      {"attwithfn2231quot2", "attachment; filename*=\"foo%20bar.html\"", ""},
      {"attwithfn2231singleqmissing", "attachment; filename*=UTF-8'foo-%c3%a4.html", ""},
      {"attwithfn2231nbadpct1", "attachment; filename*=UTF-8''foo%", ""},
      {"attwithfn2231nbadpct2", "attachment; filename*=UTF-8''f%oo.html", ""},
      {"attwithfn2231dpct", "attachment; filename*=UTF-8''A-%2541.html", "A-%41.html"},
      {"attwithfn2231abspathdisguised", "attachment; filename*=UTF-8''%5cfoo.html", "\\foo.html"},
      {"attfncont", "attachment; filename*0=\"foo.\"; filename*1=\"html\"", "foo.html"},
      {"attfncontqs", "attachment; filename*0=\"foo\"; filename*1=\"\\b\\a\\r.html\"", "foobar.html"},
      {"attfncontenc", "attachment; filename*0*=UTF-8''foo-%c3%a4; filename*1=\".html\"", "foo-\u00e4.html"},
      {"attfncontlz", "attachment; filename*0=\"foo\"; filename*01=\"bar\"", "foo"},
      {"attfncontnc", "attachment; filename*0=\"foo\"; filename*2=\"bar\"", "foo"},
      {"attfnconts1", "attachment; filename*1=\"foo.\"; filename*2=\"html\"", ""},
      {"attfncontord", "attachment; filename*1=\"bar\"; filename*0=\"foo\"", "foobar"},
      {"attfnboth", "attachment; filename=\"foo-ae.html\"; filename*=UTF-8''foo-%c3%a4.html", "foo-\u00e4.html"},
      {"attfnboth2", "attachment; filename*=UTF-8''foo-%c3%a4.html; filename=\"foo-ae.html\"", "foo-\u00e4.html"},
      {"attfnboth3", "attachment; filename*0*=ISO-8859-15''euro-sign%3d%a4; filename*=ISO-8859-1''currency-sign%3d%a4",
       "currency-sign=\u00a4"},
      {"attnewandfn", "attachment; foobar=x; filename=\"foo.html\"", "foo.html"},
      {"attrfc2047token", "attachment; filename==?ISO-8859-1?Q?foo-=E4.html?=", ""},
      // Lenient: RFC 2047 words are decoded (the suite keeps them as text).
      {"attrfc2047quoted", "attachment; filename=\"=?ISO-8859-1?Q?foo-=E4.html?=\"", "foo-\u00e4.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseContentDisposition(c.header), c.want) << c.code << ": " << c.header;
}

// A header that must be ignored leaves the name to the address.
TEST(PickFileName, IgnoredDispositionFallsBackToTheAddress) {
  // The comma makes the header unusable as a whole, so neither foo.html nor bar.html may be taken
  // from it and the last path element is used.
  EXPECT_EQ(PickFileName("attachment; filename=foo.html, attachment; filename=bar.html", "http://h/file.bin", ""),
            "file.bin");
  EXPECT_EQ(PickFileName("attachment; filename*=UTF-8'foo-%c3%a4.html", "http://h/file.bin", ""), "file.bin");
  // The counterpart: a header that parses wins over the address. The backslash is an escape and is
  // gone before paths are cut; if it were still there as a separator, the name would come out as
  // "oo.html".
  EXPECT_EQ(PickFileName("attachment; filename=\"f\\oo.html\"", "http://h/file.bin", ""), "foo.html");
}

TEST(SplitDispositionParams, NamesLoweredValuesUnquoted) {
  // Covers three rules at once: the parameter name is lowered, the escaped quote stays in the
  // value as a plain quote, and blanks around "=" are dropped.
  auto m = splitDispositionParams("form-data; Name=\"a\\\"b\"; size = 12");
  // ASSERT, because the result is dereferenced right below and an empty one must end the test
  // here.
  ASSERT_TRUE(m);
  // The count comes before the lookups: with a standard map, [] adds a missing name, which would
  // change the size.
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)["name"], "a\"b");
  EXPECT_EQ((*m)["size"], "12");
  // The first element has to be a bare type; one holding "=" makes the whole header invalid.
  EXPECT_FALSE(splitDispositionParams("filename=no-type.txt"));
  // Duplicates are compared after lowering, so name and NAME clash, and the header is refused
  // instead of one value being chosen.
  EXPECT_FALSE(splitDispositionParams("form-data; name=a; NAME=b"));
  EXPECT_FALSE(splitDispositionParams("form-data; =x"));
  // An unquoted value needs at least one character. A quoted empty one is different: the table
  // above has filename="" next to a filename* that is still read.
  EXPECT_FALSE(splitDispositionParams("form-data; empty="));
}

TEST(CleanMime, Table) {
  // Everything from the first ";" on is dropped, blanks are trimmed and the rest is lowered, which
  // lets servers' spellings meet one lookup key. Nothing before the ";" gives an empty type, not
  // an error.
  const io cases[] = {
      {" Text/HTML ; charset=UTF-8", "text/html"},
      {"application/pdf", "application/pdf"},
      {"", ""},
      {";x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanMime(c.in), c.want) << c.in;
  // The extension comes back with its dot, ready to be appended to a stem.
  EXPECT_EQ(extForMime("application/x-zip-compressed"), ".zip");
  EXPECT_EQ(extForMime("audio/x-mpegurl"), ".m3u8");
  // This type says nothing about the content, so it must give no extension; PickFileName relies on
  // that to keep "a b.iso" as it is.
  EXPECT_EQ(extForMime("application/octet-stream"), "");
}

TEST(NameFromURL, Table) {
  // Path parameters are cut before percent escapes are decoded: ";jsessionid=ABC" goes, but
  // "a%3Bb.txt" keeps its semicolon. Slashes that appear through decoding in the path still
  // separate, so "..%2F..%2Fetc%2Fpasswd" ends as "passwd". In a query value the slash becomes "_"
  // instead, as in "x_y.bin". Empty query values are passed over, and with no path the host serves
  // as the name, without login or port. An address that cannot be parsed gives "download".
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
      {"http://h/file.bin;jsessionid=ABC", "file.bin"},  // path parameters are no part of the name
      {"http://h/dir;v=2/a;x=1/", "a"},
      {"http://h/a%3Bb.txt", "a;b.txt"},
      {"http://h/%zz", "download"},
      {"http://h:port/x", "download"},
      {"http://h/a\x01.txt", "download"},
      {"", "download"},
  };
  for (const auto& c : cases) EXPECT_EQ(NameFromURL(c.in), c.want) << "url: " << c.in;
}

// The fields stand in the order of PickFileName's parameters: header, address, MIME type. An empty
// string stands for a source the server did not give.
struct pickCase {
  std::string disposition, url, type, want;
};

TEST(PickFileName, Table) {
  // The type may replace the extension of a script or page address: get.php with application/zip
  // becomes "get.zip", but with text/html it stays. A host name has no extension, so example.com
  // gains ".pdf" and keeps ".com". A query value without a dot is passed over for a later one that
  // has one, so "noDot" loses to "y.mp3". A name from the header keeps its extension even against
  // the type (report.php) and gets one only if it has none (noext.pdf).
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
      {"", "http://h/get/file.bin;jsessionid=ABC?x=1", "application/octet-stream", "file.bin"},
      {"", "http://h/%zz", "application/pdf", "download.pdf"},
      {"attachment; filename=\"report.php\"", "http://h/x", "application/pdf", "report.php"},
      {"attachment; filename=\"noext\"", "http://h/x", "application/pdf", "noext.pdf"},
      {"attachment; filename=\"..\\\\..\\\\evil.exe\"", "http://h/x", "", "evil.exe"},
      {"attachment; filename=\"..\\..\\evil.exe\"", "http://h/x", "", "....evil.exe"},  // "\." is "."
      {"attachment; filename=\"/etc/passwd\"", "http://h/x", "", "passwd"},
      {"attachment; filename=\"../../x.pdf\"", "http://h/x", "", "x.pdf"},
      {"attachment; filename=\"dir/\"", "http://h/x", "", "download"},
      {"attachment; filename*=UTF-8''..%2F..%2Fsecret.txt", "http://h/x", "", "secret.txt"},
      {"attachment; filename=\"a:b?.txt\"", "http://h/x", "", "a_b_.txt"},
  };
  // All three sources are printed, since the same address occurs in many rows and would not
  // identify the failing one.
  for (const auto& c : cases)
    EXPECT_EQ(PickFileName(c.disposition, c.url, c.type), c.want)
        << "disposition: " << c.disposition << " url: " << c.url << " type: " << c.type;
}

TEST(UniqueName, Table) {
  // A local row type, because this table also needs the set of names that already exist.
  struct uc {
    std::string name;
    std::set<std::string> taken;
    std::string want;
  };
  // The first free number from 1 on is used, so with (1) and (2) taken the result is "a (3).txt".
  // The number goes before the extension, and ".tar.gz" counts as one. It goes to the end where no
  // extension is seen: in ".bashrc", where the dot opens the name, after an ending of 18
  // characters, and in "dir.v2/file", where the dot belongs to the folder.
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
    // uniqueName asks a callback whether a name is taken, so a set can stand in for a folder.
    // Capturing by reference is fine here since c outlives the call.
    auto got = uniqueName(c.name, [&](const std::string& n) { return c.taken.count(n) > 0; });
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// "a (<digits>).txt" or "a.txt"
bool numbered(const std::string& n) {
  if (n == "a.txt") return true;
  // The two fixed parts are 3 and 5 characters long, so a size above 8 guarantees something
  // between the brackets. Without that test "a ().txt" would pass, because an empty middle
  // contains no non-digit.
  if (!n.starts_with("a (") || !n.ends_with(").txt") || n.size() <= 8) return false;
  // Takes what lies between the brackets: "a (12).txt" has 10 characters, so 2 are read from index
  // 3.
  std::string mid = n.substr(3, n.size() - 8);
  return mid.find_first_not_of("0123456789") == std::string::npos;
}

TEST(UniqueName, RandomSuffixWhenEveryNumberIsTaken) {
  // The predicate claims the plain name and each numbered one, however high, so counting can never
  // succeed. The call must give up at some point and return a name of another form.
  auto got = uniqueName("a.txt", numbered);
  // ASSERT, because the checks below read eight characters from index 3 and rely on this exact
  // length of 3 + 8 + 5 = 16.
  ASSERT_EQ(got.size(), std::string("a (12345678).txt").size()) << got;
  EXPECT_TRUE(got.starts_with("a (") && got.ends_with(").txt")) << got;
  EXPECT_EQ(got.substr(3, 8).find_first_not_of("0123456789abcdef"), std::string::npos) << got;
  // Eight hex digits can happen to be all decimal, and such a name counts as taken here. The
  // result must therefore have been put to the predicate too.
  EXPECT_FALSE(numbered(got));
}

TEST(FileSize, ExistingAndMissing) {
  vtl::test::TempDir dir;
  vtl::test::spit(dir.file("f"), "hello");
  EXPECT_EQ(fileSize(dir.file("f")), 5);
  // A missing file is reported as -1, which no real size can be, so callers can tell it from an
  // empty file.
  EXPECT_EQ(fileSize(dir.file("missing")), -1);
}

}  // namespace
