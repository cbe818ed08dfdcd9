// A desktop for tests: a private session bus (a dbus-daemon of the test's
// own, with no services to start), the stand-ins for a desktop's
// notification service and tray host on it, and a virtual X server with
// xclip to copy texts to its clipboard.
//
//   PrivateBus bus;                       // dbus-daemon --fork --print-address
//   FakeTrayHost tray(bus.address());     // the StatusNotifierWatcher
//   ... start the program with DBUS_SESSION_BUS_ADDRESS=bus.address() ...
//   ASSERT_TRUE(eventually([&] { return !tray.items().empty(); }));
//   auto menu = tray.menu(tray.items().front());
//
// Every stand-in answers on the thread of its own bus connection; its
// methods may be called from the test's thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/plat/sessionbus.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace vtl::test {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  // "" when the daemon did not start (the failure is recorded).
  const std::string& address() const { return address_; }
  // Ends the daemon, as the end of a desktop session does.
  void stop();

 private:
  TempDir dir_;
  std::string address_;
  int pid_ = -1;
};

// Runs fn on the connection's bus thread and waits until it ran.
void onBus(plat::SessionBus& bus, const std::function<void(sd_bus*)>& fn);

// org.freedesktop.Notifications: records each notification; actions can be
// chosen as a user would.
class FakeNotifications {
 public:
  struct Note {
    std::uint32_t id = 0;
    std::string app, icon, summary, body;
    std::vector<std::string> actions;  // key, label, key, label ...
    std::map<std::string, std::string> hints;  // the string ones
  };
  // capabilities: what GetCapabilities answers.
  FakeNotifications(const std::string& address, std::vector<std::string> capabilities);
  ~FakeNotifications();
  std::vector<Note> notes();
  // The user chose the action key of notification id.
  void invoke(std::uint32_t id, const std::string& key);

  struct State;

 private:
  std::shared_ptr<plat::SessionBus> bus_;
  std::shared_ptr<State> st_;
};

// The desktop's tray: the StatusNotifierWatcher with a host registered.
// Items that register are listed; their menus can be read and used.
class FakeTrayHost {
 public:
  struct Entry {
    int id = 0;
    std::string type;  // "separator" or ""
    std::string label;
    bool enabled = true;
  };
  explicit FakeTrayHost(const std::string& address);
  ~FakeTrayHost();
  // The bus names of the items that registered, in order.
  std::vector<std::string> items();
  // A string property of the item ("Title", "IconName", ...).
  std::string itemString(const std::string& item, const std::string& property);
  // The number of images of the item's IconPixmap and the width of the first.
  std::pair<int, int> itemPixmaps(const std::string& item);
  // The menu as a tray shows it: AboutToShow, then GetLayout of the root.
  std::vector<Entry> menu(const std::string& item);
  // A click on a menu entry / on the icon.
  void click(const std::string& item, int id);
  void activate(const std::string& item);

  struct State;

 private:
  std::shared_ptr<plat::SessionBus> bus_;
  std::shared_ptr<State> st_;
};

// A virtual X server (Xvfb on a free display) and its clipboard.
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  // ":N", "" when the server did not start (the failure is recorded).
  const std::string& display() const { return display_; }
  // Puts text on the clipboard with xclip and waits until it is there.
  bool copy(const std::string& text);

 private:
  TempDir dir_;
  std::string display_;
  std::unique_ptr<Child> server_;
};

}  // namespace vtl::test
