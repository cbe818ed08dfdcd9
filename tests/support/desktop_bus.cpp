/*
 * Gives tests a desktop of their own: a private D-Bus daemon, a notification service and a tray
 * watcher that record what programs send them, and a virtual X display with a clipboard.
 * PrivateBus has to be up first, because both fakes connect to its address. Their sd-bus callbacks
 * fill a shared State under a mutex, and the test reads copies of it. Whatever a fake does on its
 * connection itself goes through onBus(), which posts the work and waits for it. Failures are
 * reported to gtest where they happen, and the helpers then mostly return empty values.
 */
#include "support/desktop_bus.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <future>
#include <sstream>

namespace vtl::test {

// ---------------------------------------------------------------- the bus

PrivateBus::PrivateBus() {
  // A bus of the test's own: anyone may own any name, and no service is
  // ever started on demand (no real notification daemon or tray comes up).
  std::string conf = dir_.file("bus.conf");
  // With "unix:dir=" the daemon makes a uniquely named socket in this object's temporary folder,
  // so tests running in parallel do not meet on one bus.
  spit(conf,
       "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
       "<busconfig>\n  <type>session</type>\n  <listen>unix:dir=" +
           dir_.path() +
           "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
  std::string out, err;
  // With --fork the started process exits once the daemon runs in the background, so runToEnd
  // returns while the bus lives on. The address and the pid arrive on standard output, one line
  // each.
  int rc = runToEnd("/usr/bin/dbus-daemon", {"--config-file=" + conf, "--fork", "--print-address=1", "--print-pid=1"}, {},
                    dir_.path(), &out, &err);
  std::istringstream lines(out);
  std::string pid;
  std::getline(lines, address_);
  std::getline(lines, pid);
  if (rc != 0 || address_.empty() || pid.empty()) {
    ADD_FAILURE() << "dbus-daemon did not start (" << rc << "): " << out << err;
    // The address may have been read even though a later check failed; clearing it keeps callers
    // from using a half-started bus.
    address_.clear();
    return;
  }
  pid_ = std::stoi(pid);
}

PrivateBus::~PrivateBus() { stop(); }

// May be called more than once: the first call forgets the pid, so a later one, or the destructor,
// cannot signal a process that has since been given the same number. The check also matters
// because kill() treats zero and negative numbers as process groups. It does not wait for the
// daemon to exit.
void PrivateBus::stop() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  pid_ = -1;
}

// Runs fn with the raw connection and returns only when it has finished. That wait is what makes
// it sound for callers to capture their locals by reference, as the posted function itself does
// here. There is no time limit, so fn must return.
void onBus(plat::SessionBus& bus, const std::function<void(sd_bus*)>& fn) {
  std::promise<void> done;
  auto ran = done.get_future();
  bus.post([&](sd_bus* b) {
    fn(b);
    done.set_value();
  });
  ran.wait();
}

namespace {

// Null after a recorded test failure; the fakes' constructors and destructors check for it and do
// nothing more.
std::shared_ptr<plat::SessionBus> connect(const std::string& address) {
  auto bus = plat::SessionBus::Connect(address);
  if (!bus) {
    ADD_FAILURE() << "cannot connect to the test bus: " << bus.error().message();
    return nullptr;
  }
  return *bus;
}

// The message must stand at an array of strings; afterwards it stands at the next argument. A read
// gives 0 at the end of the array, which ends the loop. The strings point into the message, so
// they are copied out.
std::vector<std::string> readStrings(sd_bus_message* m) {
  std::vector<std::string> out;
  if (sd_bus_message_enter_container(m, 'a', "s") < 0) return out;
  const char* s = nullptr;
  while (sd_bus_message_read(m, "s", &s) > 0) out.emplace_back(s);
  sd_bus_message_exit_container(m);
  return out;
}

// Reads an a{sv}, keeping the string and bool values.
void readDict(sd_bus_message* m, std::map<std::string, std::string>& strings, std::map<std::string, bool>& bools) {
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(m, "s", &key);
    const char* contents = nullptr;
    // For a variant, contents is the signature of the value inside, which tells the type before
    // anything is consumed.
    sd_bus_message_peek_type(m, nullptr, &contents);
    std::string k = key ? key : "";
    if (contents && !std::strcmp(contents, "s")) {
      const char* v = nullptr;
      sd_bus_message_read(m, "v", "s", &v);
      strings[k] = v ? v : "";
    } else if (contents && !std::strcmp(contents, "b")) {
      int v = 0;
      sd_bus_message_read(m, "v", "b", &v);
      bools[k] = v != 0;
    } else {
      // Other types must still be consumed: sd-bus does not leave a container that has unread
      // content, and the loop would lose its place.
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
}

}  // namespace

// ---------------------------------------------------------------- notifications

struct FakeNotifications::State {
  // Set before the object is put on the bus and only read after that, so it is used without the
  // lock.
  std::vector<std::string> caps;
  // Guards notes and next, which the bus callback changes while a test may be reading.
  std::mutex mu;
  std::vector<Note> notes;
  std::uint32_t next = 0;
  // Owns the registration of the object; dropping it takes the object off the bus.
  sd_bus_slot* slot = nullptr;
};

namespace {

using NState = FakeNotifications::State;

// The list's length is known only at run time, so the reply is built piece by piece instead of
// with a one-line return.
int nCapabilities(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* st = static_cast<NState*>(userdata);
  sd_bus_message* reply = nullptr;
  sd_bus_message_new_method_return(m, &reply);
  sd_bus_message_open_container(reply, 'a', "s");
  for (const auto& c : st->caps) sd_bus_message_append(reply, "s", c.c_str());
  sd_bus_message_close_container(reply);
  // With no bus given, the message goes out on the connection it was created for.
  int r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// Reads the arguments in the order of the signature "susssasa{sv}i"; the final timeout is left
// unread. The id to replace is read only to get past it, so each call adds a note with a new id.
// Hints of type string are kept, and the bool ones are dropped.
int nNotify(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* st = static_cast<NState*>(userdata);
  FakeNotifications::Note n;
  const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  std::uint32_t replaces = 0;
  int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
  if (r < 0) return r;
  n.app = app;
  n.icon = icon;
  n.summary = summary;
  n.body = body;
  n.actions = readStrings(m);
  std::map<std::string, bool> bools;
  readDict(m, n.hints, bools);
  {
    std::lock_guard lk(st->mu);
    // Counting up before use makes the first id 1; the notification protocol does not allow 0.
    // Numbering and storing under one lock keeps the notes in id order.
    n.id = ++st->next;
    st->notes.push_back(n);
  }
  return sd_bus_reply_method_return(m, "u", n.id);
}

// Answers without touching the record, so a note that the program closed still shows in notes().
int nClose(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

int nInfo(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "ssss", "fake", "tests", "1", "1.2");
}

// sd-bus checks a call against these signatures before the handler runs, so a change to one must
// go together with the reads or the reply in its handler.
const sd_bus_vtable kNotifications[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetCapabilities", "", "as", nCapabilities, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", nNotify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CloseNotification", "u", "", nClose, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetServerInformation", "", "ssss", nInfo, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ActionInvoked", "us", 0),
    SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
    SD_BUS_VTABLE_END};

}  // namespace

// The capabilities are stored before the object is registered, and the object is registered before
// the name is requested. A program that finds the name on the bus therefore gets answers at once.
// The vtable holds a plain pointer to the State, which must outlive the slot.
FakeNotifications::FakeNotifications(const std::string& address, std::vector<std::string> capabilities)
    : bus_(connect(address)), st_(std::make_shared<State>()) {
  st_->caps = std::move(capabilities);
  if (!bus_) return;
  onBus(*bus_, [st = st_](sd_bus* b) {
    EXPECT_GE(sd_bus_add_object_vtable(b, &st->slot, "/org/freedesktop/Notifications",
                                       "org.freedesktop.Notifications", kNotifications, st.get()),
              0);
    EXPECT_GE(sd_bus_request_name(b, "org.freedesktop.Notifications", 0), 0);
  });
}

// The slot is released on the connection and waited for, so no callback can start with the State
// pointer once the members are destroyed.
FakeNotifications::~FakeNotifications() {
  if (!bus_) return;
  onBus(*bus_, [st = st_](sd_bus*) { sd_bus_slot_unref(st->slot); });
  bus_->Close();
}

std::vector<FakeNotifications::Note> FakeNotifications::notes() {
  std::lock_guard lk(st_->mu);
  return st_->notes;
}

// Plays a user's click on an action: first the action, then the closing of the note, so a program
// that forgets a note once it is closed still learns of the choice. The id is not checked against
// the recorded notes.
void FakeNotifications::invoke(std::uint32_t id, const std::string& key) {
  onBus(*bus_, [&](sd_bus* b) {
    sd_bus_emit_signal(b, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked", "us",
                       id, key.c_str());
    sd_bus_emit_signal(b, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                       "NotificationClosed", "uu", id, 2u);
  });
}

// ---------------------------------------------------------------- tray host

struct FakeTrayHost::State {
  std::mutex mu;
  // In order of registration; an item that registers twice is listed twice, and nothing takes
  // entries out.
  std::vector<std::string> items;
  sd_bus_slot* slot = nullptr;
};

namespace {

using TState = FakeTrayHost::State;

// Items register with either a bus name or an object path. For a path such as "/org/example/Item"
// sent by ":1.7", the list gets ":1.7"; the path itself is dropped, and later calls to the item
// use kItemPath.
int wRegisterItem(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* st = static_cast<TState*>(userdata);
  const char* service = nullptr;
  int r = sd_bus_message_read(m, "s", &service);
  if (r < 0) return r;
  // An object path names the sender's item at that path.
  std::string name = service[0] == '/' ? sd_bus_message_get_sender(m) : service;
  {
    std::lock_guard lk(st->mu);
    st->items.push_back(name);
  }
  r = sd_bus_reply_method_return(m, "");
  // Sent after the item is in the list, so a listener that reads the property on this signal finds
  // it there.
  sd_bus_emit_signal(sd_bus_message_get_bus(m), "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                     "StatusNotifierItemRegistered", "s", name.c_str());
  return r;
}

int wRegisterHost(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

// sd-bus has already opened the property's variant, so a getter appends just the value.
int wItems(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* st = static_cast<TState*>(userdata);
  std::lock_guard lk(st->mu);
  sd_bus_message_open_container(reply, 'a', "s");
  for (const auto& i : st->items) sd_bus_message_append(reply, "s", i.c_str());
  return sd_bus_message_close_container(reply);
}

// Always true, so that a program looking for a tray finds one. A D-Bus boolean is passed as an int
// here.
int wHostRegistered(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "b", 1);
}

int wVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "i", 0);
}

// The offset 0 in the properties hands their getters the State pointer unchanged, just as the
// methods get it.
const sd_bus_vtable kWatcher[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", wRegisterItem, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", wRegisterHost, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", wItems, 0, 0),
    SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", wHostRegistered, 0, 0),
    SD_BUS_PROPERTY("ProtocolVersion", "i", wVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierItemUnregistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
    SD_BUS_SIGNAL("StatusNotifierHostUnregistered", "", 0),
    SD_BUS_VTABLE_END};

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";

// The item's menu object, as its Menu property names it.
std::string menuPath(sd_bus* b, const std::string& item) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::string path;
  // Asks the item itself, so the path follows whatever the program under test publishes. On
  // failure the expectation below reports it and the path stays empty.
  if (sd_bus_get_property(b, item.c_str(), kItemPath, kItemIface, "Menu", &err, &reply, "o") >= 0) {
    const char* p = nullptr;
    // The answer comes positioned inside its variant.
    if (sd_bus_message_read(reply, "o", &p) >= 0 && p) path = p;
  }
  EXPECT_FALSE(path.empty()) << "Menu property: " << (err.message ? err.message : "");
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  return path;
}

}  // namespace

// Registers the object before taking the name, for the same reason as the notification service:
// items look for the name and then call the object.
FakeTrayHost::FakeTrayHost(const std::string& address) : bus_(connect(address)), st_(std::make_shared<State>()) {
  if (!bus_) return;
  onBus(*bus_, [st = st_](sd_bus* b) {
    EXPECT_GE(sd_bus_add_object_vtable(b, &st->slot, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                       kWatcher, st.get()),
              0);
    EXPECT_GE(sd_bus_request_name(b, "org.kde.StatusNotifierWatcher", 0), 0);
  });
}

FakeTrayHost::~FakeTrayHost() {
  if (!bus_) return;
  // Takes the object off the bus while the State still exists; only then is the connection closed.
  onBus(*bus_, [st = st_](sd_bus*) { sd_bus_slot_unref(st->slot); });
  bus_->Close();
}

std::vector<std::string> FakeTrayHost::items() {
  std::lock_guard lk(st_->mu);
  return st_->items;
}

// The calling thread is blocked until the item answers, so the item must be served by another
// thread or process. The same holds for the other calls to an item below. A failure is reported
// and gives an empty string.
std::string FakeTrayHost::itemString(const std::string& item, const std::string& property) {
  std::string out;
  onBus(*bus_, [&](sd_bus* b) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    char* v = nullptr;
    if (sd_bus_get_property_string(b, item.c_str(), kItemPath, kItemIface, property.c_str(), &err, &v) >= 0 && v)
      out = v;
    else ADD_FAILURE() << property << ": " << (err.message ? err.message : "no answer");
    // sd-bus allocates the string for the caller; on failure v is still null, which free()
    // accepts.
    free(v);
    sd_bus_error_free(&err);
  });
  return out;
}

// Gives the number of images and the width of the first one: images 22 and 48 pixels wide give {2,
// 22}.
std::pair<int, int> FakeTrayHost::itemPixmaps(const std::string& item) {
  std::pair<int, int> out{0, 0};
  onBus(*bus_, [&](sd_bus* b) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (sd_bus_get_property(b, item.c_str(), kItemPath, kItemIface, "IconPixmap", &err, &reply, "a(iiay)") >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "(iiay)") >= 0) {
      while (sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
        int w = 0, h = 0;
        const void* px = nullptr;
        size_t n = 0;
        sd_bus_message_read(reply, "ii", &w, &h);
        sd_bus_message_read_array(reply, 'y', &px, &n);
        // Each pixel takes four bytes, so a 22x22 image must carry 1936.
        EXPECT_EQ(n, static_cast<size_t>(w) * h * 4) << "pixels of a " << w << "x" << h << " image";
        // The comparison sees the count before the increment, so only the first image sets the
        // width.
        if (out.first++ == 0) out.second = w;
        sd_bus_message_exit_container(reply);
      }
    } else {
      ADD_FAILURE() << "IconPixmap: " << (err.message ? err.message : "unreadable");
    }
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
  });
  return out;
}

// Lists the top level of the item's menu, in the order the item sends it. If the menu path or the
// layout cannot be had, the failure is recorded and the list is empty.
std::vector<FakeTrayHost::Entry> FakeTrayHost::menu(const std::string& item) {
  std::vector<Entry> out;
  onBus(*bus_, [&](sd_bus* b) {
    std::string path = menuPath(b, item);
    if (path.empty()) return;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // Comes before GetLayout, as a real tray does on opening a menu, so that the program can bring
    // its entries up to date.
    EXPECT_GE(sd_bus_call_method(b, item.c_str(), path.c_str(), kMenuIface, "AboutToShow", &err, &reply, "i", 0), 0)
        << (err.message ? err.message : "");
    sd_bus_message_unref(reply);
    // Both reply and err are used again for the next call, so the old ones are released and reset
    // first.
    reply = nullptr;
    sd_bus_error_free(&err);
    // Parent 0 is the root and depth -1 asks for the whole tree. The last 0 is the length of the
    // list of property names; an empty list asks for all of them.
    int r = sd_bus_call_method(b, item.c_str(), path.c_str(), kMenuIface, "GetLayout", &err, &reply, "iias", 0, -1, 0);
    if (r < 0) {
      ADD_FAILURE() << "GetLayout: " << (err.message ? err.message : "");
      sd_bus_error_free(&err);
      return;
    }
    std::uint32_t revision = 0;
    int rootId = -1;
    sd_bus_message_read(reply, "u", &revision);
    sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
    sd_bus_message_read(reply, "i", &rootId);
    EXPECT_EQ(rootId, 0);
    sd_bus_message_skip(reply, "a{sv}");
    sd_bus_message_enter_container(reply, 'a', "v");
    // Each child is a struct wrapped in a variant, so two containers are entered here and two are
    // left at the end of the round.
    while (sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)") > 0) {
      sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
      Entry e;
      sd_bus_message_read(reply, "i", &e.id);
      std::map<std::string, std::string> strings;
      std::map<std::string, bool> bools;
      readDict(reply, strings, bools);
      // A property that was not sent reads as an empty string.
      e.type = strings["type"];
      e.label = strings["label"];
      // Menus leave out properties that have their default value, so without one the entry keeps
      // the default from its own declaration.
      if (bools.count("enabled")) e.enabled = bools["enabled"];
      // Submenus are not reported, but they must be passed over before the struct can be left.
      sd_bus_message_skip(reply, "av");
      sd_bus_message_exit_container(reply);
      sd_bus_message_exit_container(reply);
      out.push_back(e);
    }
    sd_bus_message_unref(reply);
  });
  return out;
}

// Sends the event a tray sends for a click on the entry with this id, as found by menu(). The
// variant is given as its type "i" and the value 0, and the last argument is the time. No reply is
// kept, but the call still waits for the item to answer or fail.
void FakeTrayHost::click(const std::string& item, int id) {
  onBus(*bus_, [&](sd_bus* b) {
    std::string path = menuPath(b, item);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    EXPECT_GE(sd_bus_call_method(b, item.c_str(), path.c_str(), kMenuIface, "Event", &err, nullptr, "isvu", id,
                                 "clicked", "i", 0, 0u),
              0)
        << (err.message ? err.message : "");
    sd_bus_error_free(&err);
  });
}

// The click on the icon itself, as opposed to a menu entry; the two zeros are the screen position.
void FakeTrayHost::activate(const std::string& item) {
  onBus(*bus_, [&](sd_bus* b) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    EXPECT_GE(sd_bus_call_method(b, item.c_str(), kItemPath, kItemIface, "Activate", &err, nullptr, "ii", 0, 0), 0)
        << (err.message ? err.message : "");
    sd_bus_error_free(&err);
  });
}

// ---------------------------------------------------------------- X display

VirtualDisplay::VirtualDisplay() {
  std::string number = dir_.file("display");
  // Xvfb picks a free display itself and writes its number to fd 3.
  server_ = std::make_unique<Child>(
      "/bin/sh",
      std::vector<std::string>{"-c", "exec Xvfb -displayfd 3 -nolisten tcp -screen 0 320x240x24 3>'" + number + "'"},
      std::vector<std::string>{}, dir_.path());
  // The number ends in a newline, so waiting for it avoids taking "1" from a half-written "12".
  // The finished file "12\n" gives the display ":12".
  bool up = eventually([&] {
    std::string n = slurp(number);
    return !n.empty() && n.back() == '\n';
  });
  if (!up) {
    ADD_FAILURE() << "Xvfb did not start: " << server_->err();
    return;
  }
  std::string n = slurp(number);
  display_ = ":" + n.substr(0, n.size() - 1);
}

VirtualDisplay::~VirtualDisplay() = default;  // xclip's copies end with the server

// Puts text on this display's clipboard, and is true only once reading it back gives exactly the
// same bytes. The text goes through a file, so quotes and other special characters in it never
// reach the shell's command line.
bool VirtualDisplay::copy(const std::string& text) {
  TempDir run;
  spit(run.file("text"), text);
  std::vector<std::string> env{"DISPLAY=" + display_};
  std::string err;
  if (runToEnd("/bin/sh", {"-c", "xclip -selection clipboard -i < '" + run.file("text") + "'"}, env, run.path(),
               nullptr, &err) != 0) {
    ADD_FAILURE() << "xclip: " << err;
    return false;
  }
  // xclip serves the text from a process of its own once it holds the
  // clipboard; reading it back shows that it does.
  return eventually([&] {
    std::string out;
    TempDir check;
    return runToEnd("/usr/bin/xclip", {"-selection", "clipboard", "-o"}, env, check.path(), &out) == 0 && out == text;
  });
}

}  // namespace vtl::test
