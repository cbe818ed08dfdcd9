// Which copied texts the clipboard watch offers for downloading: one address
// that looks like a download by the extension's capture rules.
#include <gtest/gtest.h>

#include "cmd/vtl/clipoffer.hpp"

using namespace vtl;

namespace {

TEST(ClipboardOffer, OneDownloadAddressByTheCaptureRules) {
  model::CaptureCfg capture;
  capture.Exts = std::vector<std::string>{"iso", "pdf", "zip"};
  capture.SkipHosts = {"*.skip.example", " Other.Example "};
  struct Case {
    std::string text;
    std::string want;  // "" for none
  };
  const std::string longPath(app::kMaxClipAddress, 'a');
  const Case cases[] = {
      {"https://example.org/a.zip", "https://example.org/a.zip"},
      {"  https://example.org/a.zip\r\n", "https://example.org/a.zip"},
      {"HTTPS://EXAMPLE.ORG/A.ZIP", "HTTPS://EXAMPLE.ORG/A.ZIP"},
      {"ftp://mirror.example.org/pub/disk.iso", "ftp://mirror.example.org/pub/disk.iso"},
      {"https://example.org/a.zip?x=1#part", "https://example.org/a.zip?x=1#part"},
      {"https://example.org/report%202024.PDF", "https://example.org/report%202024.PDF"},
      {"https://user:pw@example.org:8443/a.zip", "https://user:pw@example.org:8443/a.zip"},
      {"http://[::1]:8080/a.zip", "http://[::1]:8080/a.zip"},
      {"https://notskip.example/a.zip", "https://notskip.example/a.zip"},
      // Not one address.
      {"see https://example.org/a.zip", ""},
      {"https://example.org/a.zip https://example.org/b.zip", ""},
      {"https://example.org/a.zip\tb", ""},
      {"", ""},
      {"https://example.org/" + longPath + ".zip", ""},
      // Not a download of a captured type.
      {"https://example.org/page.html", ""},
      {"https://example.org/download?file=a.zip", ""},
      {"https://example.org/", ""},
      {"https://example.org", ""},
      {"https://example.org/.zip", ""},
      {"https://example.org/a.zip2toolong", ""},
      // Not an address the program fetches, or without a host.
      {"file:///home/u/a.zip", ""},
      {"javascript:alert(1).zip", ""},
      {"https:///a.zip", ""},
      {"https://user@/a.zip", ""},
      // Skipped hosts, matched as the extension matches them.
      {"https://cdn.skip.example/a.zip", ""},
      {"https://skip.example/a.zip", ""},
      {"https://other.example/a.zip", ""},
      {"https://www.other.example/a.zip", ""},
  };
  for (const auto& c : cases) {
    auto got = app::clipboardDownload(c.text, capture);
    EXPECT_EQ(got.value_or(""), c.want) << c.text;
  }
}

TEST(ClipboardOffer, TheCapturedTypesDecide) {
  model::CaptureCfg capture;
  capture.Exts = std::vector<std::string>{};
  EXPECT_FALSE(app::clipboardDownload("https://example.org/a.zip", capture));
  capture.Exts.reset();  // the default list
  EXPECT_TRUE(app::clipboardDownload("https://example.org/a.zip", capture));
  EXPECT_FALSE(app::clipboardDownload("https://example.org/a.txt", capture));
}

}  // namespace
