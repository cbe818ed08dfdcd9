/*
 * Checks the parts of the FTP source that work on text alone: the framing of replies, the mapping
 * of reply codes to errors, time stamps, percent escapes, and the address and login that
 * ftpSource::make settles on. A reply is first judged complete by its code, then its last line
 * supplies the message that ftpErr puts into the error. No transfer is started; the tests read
 * what make returns.
 */
#include <gtest/gtest.h>

#include "internal/model/srcerror.hpp"
#include "internal/source/ftp.hpp"
#include "support/layers.hpp"


TEST(FtpReply, FinalCodeFraming) {
  // A reply ends with a line of three digits followed by a blank or nothing. "220-" announces more
  // lines, and an indented code belongs to the text, so both give -1, as does anything malformed.
  // Taking one of them as final would leave the rest to be read as the answer to the next command.
  struct {
    const char* line;
    int code;
  } cases[] = {
      {"220 ready", 220}, {"220", 220},      {"220-more follows", -1}, {"  220 indented", -1},
      {"22 short", -1},   {"2x0 bad", -1},   {"", -1},                 {"230 ", 230},
      {"2200 long", -1},  {"550 no file", 550},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ftpFinalCode(c.line), c.code);
  }
}

TEST(FtpReply, LastLine) {
  EXPECT_EQ(lastLine("213 12345"), "12345");
  // In a reply of several lines the text of the closing line counts, with its code and the blank
  // after it removed.
  EXPECT_EQ(lastLine("211-Features:\n REST STREAM\n211 End"), "End");
  EXPECT_EQ(lastLine("213  4096  "), "4096");
  EXPECT_EQ(lastLine("220"), "220");
  EXPECT_EQ(lastLine("2200 x"), "2200 x");  // fourth character is not a blank
}

TEST(FtpReply, ErrTable) {
  // The code alone does not decide: 530 normally means a refused login and is fatal, but with "too
  // many" or "busy" in the text it becomes OverLimit, which is not. Likewise 553 with "Permission
  // denied" is an Auth error. A null msg leaves the wording unchecked.
  struct {
    int code;
    const char* text;
    std::string_view want;
    bool fatal, over;
    const char* msg;
  } cases[] = {
      {421, "421 Too many connections from the same IP address.", code::OverLimit, false, true,
       "the FTP server refuses more connections: Too many connections from the same IP address."},
      {530, "530 Sorry, too many users", code::OverLimit, false, true,
       "the FTP server refuses more connections: Sorry, too many users"},
      {530, "530 server busy", code::OverLimit, false, true, nullptr},
      {530, "530-Login\n530 Login incorrect.", code::Auth, true, false,
       "the FTP server refused the login: Login incorrect."},
      {332, "332 need account", code::Auth, true, false, nullptr},
      {532, "532 need account for storing", code::Auth, true, false, nullptr},
      {450, "450 file busy", code::Network, false, false, "the FTP server is having trouble: file busy"},
      {550, "550 No such file or directory.", code::Gone, true, false,
       "the file is not on the FTP server: No such file or directory."},
      {553, "553 Permission denied", code::Auth, true, false,
       "the FTP server denies access to this file: Permission denied"},
      {500, "500 what?", code::Proto, true, false, "unexpected answer of the FTP server (500): what?"},
      {200, "200 fine", code::Proto, true, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = ftpErr(c.code, c.text);
    const srcError* s = srcOf(e);
    // ASSERT, because the pointer is read in the lines that follow.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Code, c.want);
    EXPECT_EQ(s->Fatal, c.fatal);
    EXPECT_EQ(s->Over, c.over);
    EXPECT_EQ(s->Status, c.code);
    if (c.msg) {
      EXPECT_EQ(e.message(), c.msg);
    }
  }
}

TEST(FtpReply, ModTime) {
  EXPECT_EQ(ftpTimeToHTTPDate("20240229235958"), "Thu, 29 Feb 2024 23:59:58 GMT");
  // Blanks around the stamp and a fraction of a second are dropped.
  EXPECT_EQ(ftpTimeToHTTPDate(" 19700101000000.123 "), "Thu, 01 Jan 1970 00:00:00 GMT");
  // Values are checked as a real date: 13 digits are too few, 2023 has no 29 February, and month
  // 13 or hour 24 are refused. The empty result means that no time is known.
  for (const char* bad : {"", "2024022923595", "20230229120000", "20241301000000", "20240101246000", "2024-01-01"})
    EXPECT_EQ(ftpTimeToHTTPDate(bad), "") << bad;
}

TEST(FtpReply, PercentDecode) {
  EXPECT_EQ(ftpPercentDecode("a%20b%2Fc"), "a b/c");
  EXPECT_EQ(ftpPercentDecode("100%"), "100%");
  // An escape that is malformed or cut short stays as text instead of failing the whole path.
  EXPECT_EQ(ftpPercentDecode("%zz%4"), "%zz%4");
}

TEST(FtpSourceMake, Addresses) {
  // The path is compared after decoding and without ";type=" or fragment. Control characters are
  // looked for in the decoded text: FTP commands are lines, so a "%0d%0a" let through would end
  // one command and begin another.
  struct {
    const char* url;
    std::string_view code;  // empty: accepted
    const char* addr;
    const char* path;
  } cases[] = {
      {"ftp://example.org/pub/file.iso", "", "example.org:21", "/pub/file.iso"},
      {"FTP://Example.ORG:2121/a%20b.bin", "", "example.org:2121", "/a b.bin"},
      {"ftp://[::1]:2100/x.bin", "", "[::1]:2100", "/x.bin"},
      {"ftp://[fe80::1]/x.bin", "", "[fe80::1]:21", "/x.bin"},
      {"ftp://h/dir/file.txt;type=a", "", "h:21", "/dir/file.txt"},
      {"ftp://h/dir/file.txt;TYPE=I", "", "h:21", "/dir/file.txt"},
      {"ftp://h/my file.bin#frag", "", "h:21", "/my file.bin"},
      {"ftp://h/pub/", code::URL, "", ""},
      {"ftp://h", code::URL, "", ""},
      {"ftp://h/;type=i", code::URL, "", ""},
      {"http://h/file", code::URL, "", ""},
      {"ftp:///file", code::URL, "", ""},
      {"ftp://h:0/file", code::URL, "", ""},
      {"ftp://h:99999/file", code::URL, "", ""},
      {"ftp://h:x/file", code::URL, "", ""},
      {"ftp://h/a%0d%0aDELE%20x", code::URL, "", ""},
      {"ftp://h/a%00b", code::URL, "", ""},
      {"ftp://u%0a:p@h/f", code::URL, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto s = ftpSource::make({.URL = c.url});
    if (c.code.empty()) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ((*s)->addr(), c.addr);
      EXPECT_EQ((*s)->path(), c.path);
    } else {
      // ASSERT, since error() may be read only when make has failed.
      ASSERT_FALSE(s);
      EXPECT_EQ(ErrorCode(s.error()), c.code);
      EXPECT_TRUE(srcOf(s.error())->Fatal);
    }
  }
  auto folder = ftpSource::make({.URL = "ftp://h/pub/"});
  EXPECT_EQ(folder.error().message(), "the address points to a folder, not to a file");
  auto ctl = ftpSource::make({.URL = "ftp://h/a%0Ab"});
  EXPECT_EQ(ctl.error().message(), "the address contains characters that are not allowed");
}

TEST(FtpSourceMake, LoginOrder) {
  // Stands in for the stored logins and knows only the host "h", so "other" falls through to
  // anonymous.
  auto site = [](std::string_view host) {
    SiteLoginMatch m;
    if (host == "h") m = {"siteuser", "sitepass", true};
    return m;
  };
  // The order is the user's own login, then the one in the address, then the stored one, then
  // anonymous. Escapes in the address are decoded after it is split, so "u%40x" gives "u@x" and
  // its "@" does not end the login.
  struct {
    const char* url;
    const char* user;
    bool withSite;
    const char* wantUser;
  } cases[] = {
      {"ftp://urluser:urlpass@h/f", "own", true, "own"},
      {"ftp://urluser:urlpass@h/f", "", true, "urluser"},
      {"ftp://u%40x:p%3Aq@h/f", "", false, "u@x"},
      {"ftp://h/f", "", true, "siteuser"},
      {"ftp://other/f", "", true, "anonymous"},
      {"ftp://h/f", "", false, "anonymous"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ftpSourceConfig cfg{.URL = c.url, .User = c.user, .Pass = "ownpass"};
    // Without this the callback stays unset, and make has to manage without one.
    if (c.withSite) cfg.SiteLogin = site;
    auto s = ftpSource::make(cfg);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->user(), c.wantUser);
  }
  EXPECT_EQ(kAnonymousPass.size(), 10u);
}
