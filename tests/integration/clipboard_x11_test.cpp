// The clipboard watch on a virtual X server, with xclip copying as a user's
// program would: the clipboard is read only while the watch wants it, and a
// text too long for an address is passed over.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "internal/plat/clipboard_x11.hpp"
#include "support/desktop_bus.hpp"
#include "support/process.hpp"

using namespace vtl;
using namespace vtl::test;

namespace {

TEST(ClipboardWatch, ReadsOnlyWhileWantedAndPassesOverLongTexts) {
  VirtualDisplay x;
  ASSERT_FALSE(x.display().empty());
  std::atomic<bool> want{false};
  std::atomic<int> asked{0};
  std::mutex mu;
  std::vector<std::string> texts;
  auto watch = plat::ClipboardWatch::Start(
      x.display(),
      [&] {
        ++asked;
        return want.load();
      },
      [&](const std::string& t) {
        std::lock_guard lk(mu);
        texts.push_back(t);
      },
      {});
  ASSERT_TRUE(watch) << watch.error().message();

  ASSERT_TRUE(x.copy("https://example.org/unwanted.zip"));
  // Asked, told no: nothing is read, so nothing can arrive for this copy.
  ASSERT_TRUE(eventually([&] { return asked.load() == 1; }));
  want = true;
  ASSERT_TRUE(x.copy(std::string(plat::ClipboardWatch::kMaxText + 1, 'x')));
  ASSERT_TRUE(x.copy("https://example.org/wanted.zip"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return !texts.empty();
  }));
  (*watch)->Stop();
  std::lock_guard lk(mu);
  EXPECT_EQ(texts, std::vector<std::string>{"https://example.org/wanted.zip"});
  EXPECT_EQ(asked.load(), 3);
}

TEST(ClipboardWatch, NoDisplayIsAnError) {
  auto watch = plat::ClipboardWatch::Start(":987654", [] { return true; }, [](const std::string&) {}, {});
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error().message(), "cannot open the X display");
}

}  // namespace
