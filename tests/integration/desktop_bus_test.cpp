// The desktop pieces of the platform layer on a private session bus: the
// connection and its end, notifications against a stand-in notification
// service, and the tray icon against a stand-in tray host.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "internal/plat/notifier.hpp"
#include "internal/plat/sessionbus.hpp"
#include "internal/plat/statusitem.hpp"
#include "support/desktop_bus.hpp"
#include "support/plat_env.hpp"
#include "support/process.hpp"

using namespace vtl;
using namespace vtl::test;

namespace {

// Gathers the log lines of the object under test. The sink captures this, so a Lines must outlive
// whatever holds its sink. The mutex lets lines arrive on another thread while a test is counting.
struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  plat::Notifier::LogFunc sink() {
    return [this](const std::string& l) {
      std::lock_guard lk(mu);
      all.push_back(l);
    };
  }
  // Counts lines, not occurrences: each comparison adds 0 or 1, so a line holding part twice still
  // counts once.
  int count(const std::string& part) {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& l : all) n += l.find(part) != std::string::npos;
    return n;
  }
};

// A failed connection is recorded as a test failure and returned as null, because ASSERT cannot be
// used in a function that returns a value. Callers therefore check the pointer before using it.
std::shared_ptr<plat::SessionBus> connect(const PrivateBus& bus, std::function<void()> onLost = {}) {
  auto b = plat::SessionBus::Connect(bus.address(), std::move(onLost));
  EXPECT_TRUE(b) << (b ? "" : b.error().message());
  return b ? *b : nullptr;
}

TEST(SessionBus, NoBusIsAnErrorAndAnEndedSessionIsReported) {
  auto none = plat::SessionBus::Connect("unix:path=/nonexistent/bus");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("connect to the session bus"), std::string::npos);

  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  std::atomic<bool> lost{false};
  auto b = connect(bus, [&] { lost = true; });
  ASSERT_TRUE(b);
  // rfind at position 0 is a prefix test. Unique names on D-Bus start with a colon, which tells
  // them from well-known names.
  EXPECT_EQ(b->uniqueName().rfind(":", 0), 0u) << b->uniqueName();
  // The bus goes away before Close is called, so the loss can only be reported because the bus
  // ended and not because the test closed its own side.
  bus.stop();
  EXPECT_TRUE(eventually([&] { return lost.load(); }));
  b->Close();
}

TEST(Notifier, ActionsOnlyWhereTheServiceShowsThemAndTextsEscapedForMarkup) {
  struct Case {
    std::vector<std::string> caps;
    std::vector<std::string> wantActions;
    std::string wantBody;
  };
  // The first service offers actions but no markup: key and label pairs arrive flattened into one
  // list and the body stays as written. The second offers markup but no actions: the list is empty
  // and <, > and & become entities. The three leading bytes are one UTF-8 character and must pass
  // unchanged in both.
  const Case cases[] = {
      {{"actions", "body"}, {"open", "Open", "show-in-folder", "Show in folder"}, "\xe2\x9c\x93 <a> & b.zip"},
      {{"body", "body-markup"}, {}, "\xe2\x9c\x93 &lt;a&gt; &amp; b.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps.back());
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    FakeNotifications service(bus.address(), c.caps);
    auto b = connect(bus);
    ASSERT_TRUE(b);
    Lines log;
    auto n = plat::Notifier::Start(b, "Vantrel", "vtl", "vtl", log.sink());
    std::mutex mu;
    std::vector<std::string> chosen;
    // The callback uses mu and chosen by reference, so the notifier has to be stopped before they
    // go out of scope at the end of the round.
    plat::Notification note{"Vantrel", "\xe2\x9c\x93 <a> & b.zip", {{"open", "Open"}, {"show-in-folder", "Show in folder"}},
                            [&](const std::string& key) {
                              std::lock_guard lk(mu);
                              chosen.push_back(key);
                            }};
    n->Show(note);
    // The note reaches the service some time after Show returns, so front() is only reached once
    // the list holds it.
    ASSERT_TRUE(eventually([&] { return service.notes().size() == 1; }));
    auto got = service.notes().front();
    EXPECT_EQ(got.app, "Vantrel");
    EXPECT_EQ(got.icon, "vtl");
    EXPECT_EQ(got.summary, "Vantrel");
    EXPECT_EQ(got.body, c.wantBody);
    EXPECT_EQ(got.actions, c.wantActions);
    EXPECT_EQ(got.hints["desktop-entry"], "vtl");
    if (!c.wantActions.empty()) {
      // The choice is sent back under the id the service itself gave the note. The list must equal
      // exactly one "open", so another key or a second call at that point does not pass.
      service.invoke(got.id, "open");
      EXPECT_TRUE(eventually([&] {
        std::lock_guard lk(mu);
        return chosen == std::vector<std::string>{"open"};
      }));
    }
    n->Stop();
    b->Close();
    // Counted after Stop and Close, so a complaint logged during shutdown fails the test too.
    EXPECT_EQ(log.count("notifications:"), 0);
  }
}

TEST(Notifier, WithoutAServiceSaysSoOnceAndAsksAgainLater) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  auto b = connect(bus);
  ASSERT_TRUE(b);
  Lines log;
  auto n = plat::Notifier::Start(b, "Vantrel", "", "vtl", log.sink());
  // Waiting for this line first makes sure the notifier has already found no service before the
  // first note is shown.
  ASSERT_TRUE(eventually([&] { return log.count("notifications: off (no notification service") == 1; }));
  n->Show({"Vantrel", "lost", {}, {}});
  // The service starts later, as on a desktop still coming up.
  FakeNotifications service(bus.address(), {"body"});
  // This second Show is what makes the notifier look for the service again. The wait searches by
  // body, so it does not matter to the test whether "lost" turns up as well.
  n->Show({"Vantrel", "shown", {}, {}});
  ASSERT_TRUE(eventually([&] {
    for (const auto& x : service.notes())
      if (x.body == "shown") return true;
    return false;
  }));
  n->Stop();
  b->Close();
  // Still one line: neither the note shown without a service nor the later recovery may log again.
  EXPECT_EQ(log.count("notifications:"), 1);
}

TEST(StatusItem, EntriesAndTheIconReachTheConfigButSeparatorsAndDisabledOnesDoNot) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  FakeTrayHost tray(bus.address());
  auto b = connect(bus);
  ASSERT_TRUE(b);
  std::mutex mu;
  std::vector<int> chosen;
  std::atomic<int> opened{0};
  plat::TrayConfig cfg;
  cfg.Title = "Vantrel";
  // The fourth value marks an entry as disabled: item 2 has true there and comes back from the
  // host as not enabled. Separators have to keep their place, which is why the menu below has four
  // entries.
  cfg.Menu = [] {
    plat::TrayItem sep;
    sep.Separator = true;
    return std::vector<plat::TrayItem>{{1, "One_two", false, false}, sep, {2, "Off", false, true}, {3, "Three", false, false}};
  };
  cfg.OnChoose = [&](int id) {
    std::lock_guard lk(mu);
    chosen.push_back(id);
  };
  cfg.OnOpen = [&] { ++opened; };
  Lines log;
  auto item = plat::StatusItem::Start(b, cfg, log.sink(), plat::EnvFn(MapEnv{}));
  ASSERT_TRUE(eventually([&] { return !tray.items().empty(); }));
  std::string name = tray.items().front();
  EXPECT_EQ(tray.itemString(name, "IconName"), "");  // not in the icon theme
  EXPECT_EQ(tray.itemPixmaps(name), (std::pair<int, int>{0, 0}));  // no icon file given

  auto menu = tray.menu(name);
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_EQ(menu[0].label, "One__two");  // "_" alone would mark an access key
  EXPECT_EQ(menu[1].type, "separator");
  EXPECT_FALSE(menu[2].enabled);
  // The separator, the disabled entry and an id that is not in the menu are clicked before the one
  // valid entry. An id let through from the first three would break the final comparison with {3}.
  tray.click(name, menu[1].id);
  tray.click(name, 2);
  tray.click(name, 99);
  tray.click(name, 3);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return !chosen.empty();
  }));
  tray.activate(name);
  EXPECT_TRUE(eventually([&] { return opened.load() == 1; }));
  item->Stop();
  b->Close();
  std::lock_guard lk(mu);
  // Compared only after Stop and Close, so an id delivered late still counts against the test.
  EXPECT_EQ(chosen, std::vector<int>{3});
}

}  // namespace
