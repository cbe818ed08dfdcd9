#include <gtest/gtest.h>

#include "internal/model/hostmatch.hpp"
#include "support/layers.hpp"

namespace vtl::test {
namespace {

struct HostCase {
  const char* pattern;
  const char* host;
  bool match;
};

TEST(HostPattern, Table) {
  const HostCase cases[] = {
      {"", "example.com", false},
      {"   ", "example.com", false},
      {"<local>", "intranet", true},
      {"<LOCAL>", "intranet", true},
      {"<local>", "intranet.corp", false},
      {"example.com", "example.com", true},
      {"  Example.COM ", "EXAMPLE.com", true},
      {"example.com", "dl.example.com", true},
      {"example.com", "a.b.example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil.net", false},
      {".example.com", "dl.example.com", true},
      {".example.com", "example.com", false},
      {"http://example.com", "example.com", true},
      {"https://example.com:8443", "dl.example.com", true},
      {"example.com:8080", "example.com", true},
      {"socks5://10.0.0.1:1080", "10.0.0.1", true},
      {"[::1]:8080", "::1", true},
      {"::1", "::1", true},
      {"*.internal", "build.internal", true},
      {"*.internal", "internal", false},
      {"*.internal", "build.internal.com", false},
      {"*cdn*", "eu.cdn.example.com", true},
      {"*.cdn.*", "eu.cdn.example.com", true},
      {"*.cdn.*", "cdn.example.com", false},
      {"a*z", "abcz", true},
      {"a*z", "abczq", false},  // a star between letters covers the whole host
      {"a*z", "qabcz", false},
      {"*", "anything", true},
      {".", "host.", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matchHostPattern(c.pattern, c.host), c.match) << "pattern=" << c.pattern << " host=" << c.host;
}

TEST(Wildcard, Table) {
  const HostCase cases[] = {
      {"abc", "abc", true},   {"abc", "abcd", false}, {"*", "", true},        {"a*", "a", true},
      {"*a", "a", true},      {"a*a", "a", false},    {"a*a", "aa", true},    {"a*b*c", "axxbyyc", true},
      {"a*b*c", "acb", false}, {"**", "x", true},     {"a*b*b", "abb", true}, {"x*y*z", "xzy", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wildcardMatch(c.pattern, c.host), c.match) << "pattern=" << c.pattern << " text=" << c.host;
}

}  // namespace
}  // namespace vtl::test
