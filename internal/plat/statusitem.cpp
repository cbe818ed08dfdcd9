#include "internal/plat/statusitem.hpp"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "internal/plat/trayicon.hpp"

namespace vtl::plat {

namespace {

// Separators have no ID of their own in the config; the menu gives them
// these, past any entry's.
constexpr int kSeparatorIDBase = 1000;
constexpr const char* kNoTray =
    "tray: no tray on this desktop (no StatusNotifierWatcher or tray host on the session bus); "
    "the icon appears when one starts";

std::atomic<int> itemCounter{0};

bool sameMenu(const std::vector<TrayItem>& a, const std::vector<TrayItem>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].ID != b[i].ID || a[i].Title != b[i].Title || a[i].Separator != b[i].Separator ||
        a[i].Disabled != b[i].Disabled)
      return false;
  return true;
}

// A menu label: "_" would mark the access key.
std::string menuLabel(const std::string& title) {
  std::string out;
  for (char c : title) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

}  // namespace

struct StatusItem::State : std::enable_shared_from_this<StatusItem::State> {
  TrayConfig cfg;
  LogFunc log;
  std::string name;      // our well-known name on the bus
  std::string iconName;  // "" when the icon theme lacks it
  std::vector<ArgbImage> pixmaps;

  // Bus thread only.
  sd_bus* bus = nullptr;
  std::vector<sd_bus_slot*> slots;
  std::vector<TrayItem> menu;
  bool menuBuilt = false;
  std::uint32_t revision = 1;
  bool saidNoTray = false;
  bool saidShown = false;
  bool down = false;

  ChoiceRuns running;  // chosen entries still running; any thread

  void say(const std::string& line) {
    if (log) log(line);
  }
  void noTray() {
    if (saidNoTray || saidShown) return;
    saidNoTray = true;
    say(kNoTray);
  }
  void shown() {
    if (saidShown) return;
    saidShown = true;
    say("tray: the icon is in the desktop's tray");
  }

  // A chosen entry may take long (leaving the program closes this very bus).
  void dispatch(std::function<void()> fn) {
    if (fn && !running.run(std::move(fn))) say("tray: no thread for the chosen entry");
  }

  // The menu as the config builds it now; true when it changed.
  bool rebuildMenu() {
    std::vector<TrayItem> now = cfg.Menu ? cfg.Menu() : std::vector<TrayItem>{};
    if (menuBuilt && sameMenu(now, menu)) return false;
    bool first = !menuBuilt;
    menu = std::move(now);
    menuBuilt = true;
    if (!first) ++revision;
    return !first;
  }
  int idAt(size_t i) const { return menu[i].Separator ? kSeparatorIDBase + static_cast<int>(i) : menu[i].ID; }
  const TrayItem* itemByID(int id) const {
    for (size_t i = 0; i < menu.size(); ++i)
      if (idAt(i) == id) return &menu[i];
    return nullptr;
  }

  void setUp();
  void tearDown();
  void registerItem();
};

// ---------------------------------------------------------------- message helpers

namespace {

using State = StatusItem::State;

int appendStringProp(sd_bus_message* m, const char* key, const std::string& value) {
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", key);
  if (r >= 0) r = sd_bus_message_append(m, "v", "s", value.c_str());
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int appendBoolProp(sd_bus_message* m, const char* key, bool value) {
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", key);
  if (r >= 0) r = sd_bus_message_append(m, "v", "b", static_cast<int>(value));
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

bool wanted(const std::vector<std::string>& names, const char* name) {
  if (names.empty()) return true;
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

// The a{sv} properties of one menu entry (id 0: the root).
int appendItemProps(sd_bus_message* m, const State& st, int id, const std::vector<std::string>& names) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r < 0) return r;
  if (id == 0) {
    if (wanted(names, "children-display")) r = appendStringProp(m, "children-display", "submenu");
  } else if (const TrayItem* it = st.itemByID(id)) {
    if (it->Separator) {
      if (wanted(names, "type")) r = appendStringProp(m, "type", "separator");
    } else {
      if (r >= 0 && wanted(names, "label")) r = appendStringProp(m, "label", menuLabel(it->Title));
      if (r >= 0 && wanted(names, "enabled")) r = appendBoolProp(m, "enabled", !it->Disabled);
    }
    if (r >= 0 && wanted(names, "visible")) r = appendBoolProp(m, "visible", true);
  }
  if (r < 0) return r;
  return sd_bus_message_close_container(m);
}

// One (ia{sv}av) node; the root holds every entry.
int appendNode(sd_bus_message* m, const State& st, int id, const std::vector<std::string>& names) {
  int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
  if (r >= 0) r = sd_bus_message_append(m, "i", id);
  if (r >= 0) r = appendItemProps(m, st, id, names);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
  if (id == 0) {
    for (size_t i = 0; i < st.menu.size() && r >= 0; ++i) {
      r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
      if (r >= 0) r = appendNode(m, st, st.idAt(i), names);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int readStrings(sd_bus_message* m, std::vector<std::string>& out) {
  int r = sd_bus_message_enter_container(m, 'a', "s");
  if (r < 0) return r;
  const char* s = nullptr;
  while ((r = sd_bus_message_read(m, "s", &s)) > 0) out.emplace_back(s);
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

int sendLayoutUpdated(State& st) {
  return sd_bus_emit_signal(st.bus, StatusItem::kMenuPath, StatusItem::kMenuInterface, "LayoutUpdated", "ui",
                            st.revision, 0);
}

// ---------------------------------------------------------------- the item

int itemString(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
               sd_bus_error*) {
  auto* st = static_cast<State*>(userdata);
  std::string v;
  if (!std::strcmp(property, "Category")) v = "ApplicationStatus";
  else if (!std::strcmp(property, "Id")) v = "vtl";
  else if (!std::strcmp(property, "Title")) v = st->cfg.Title;
  else if (!std::strcmp(property, "Status")) v = "Active";
  else if (!std::strcmp(property, "IconName")) v = st->iconName;
  return sd_bus_message_append(reply, "s", v.c_str());
}

int itemMenuPath(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "o", StatusItem::kMenuPath);
}

int itemIsMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "b", 0);  // a click opens the main window
}

int itemWindowId(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "i", 0);
}

int appendPixmaps(sd_bus_message* m, const std::vector<ArgbImage>& images) {
  int r = sd_bus_message_open_container(m, 'a', "(iiay)");
  for (const auto& img : images) {
    if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iiay");
    if (r >= 0) r = sd_bus_message_append(m, "ii", img.width, img.height);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', img.pixels.data(), img.pixels.size());
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int itemPixmap(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
               sd_bus_error*) {
  auto* st = static_cast<State*>(userdata);
  return appendPixmaps(reply, std::strcmp(property, "IconPixmap") ? std::vector<ArgbImage>{} : st->pixmaps);
}

int itemToolTip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                sd_bus_error*) {
  auto* st = static_cast<State*>(userdata);
  int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
  if (r >= 0) r = sd_bus_message_append(reply, "s", st->iconName.c_str());
  if (r >= 0) r = appendPixmaps(reply, {});
  if (r >= 0) r = sd_bus_message_append(reply, "ss", st->cfg.Title.c_str(), "");
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

int itemActivate(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* st = static_cast<State*>(userdata);
  st->dispatch(st->cfg.OnOpen);
  return sd_bus_reply_method_return(m, "");
}

int itemIgnore(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

const sd_bus_vtable kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", itemString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", itemString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", itemString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", itemString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", itemWindowId, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", itemString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", itemPixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconName", "s", itemString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", itemPixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", itemString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", itemPixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", itemString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", itemToolTip, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", itemIsMenu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", itemMenuPath, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", itemActivate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", itemIgnore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ContextMenu", "ii", "", itemIgnore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", itemIgnore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END};

// ---------------------------------------------------------------- the menu

int menuVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "u", 3u);
}

int menuString(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
               sd_bus_error*) {
  return sd_bus_message_append(reply, "s", std::strcmp(property, "TextDirection") ? "normal" : "ltr");
}

int menuThemePath(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "as", 0);
}

int menuGetLayout(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  auto* st = static_cast<State*>(userdata);
  int parent = 0, depth = 0;
  std::vector<std::string> names;
  int r = sd_bus_message_read(m, "ii", &parent, &depth);
  if (r >= 0) r = readStrings(m, names);
  if (r < 0) return r;
  // A tray that asks for the layout shows it next: it is built now.
  if (st->rebuildMenu()) sendLayoutUpdated(*st);
  if (parent != 0 && !st->itemByID(parent))
    return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "no such menu entry");
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = sd_bus_message_append(reply, "u", st->revision);
  if (r >= 0) r = appendNode(reply, *st, parent, names);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int menuGetGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* st = static_cast<State*>(userdata);
  std::vector<int> ids;
  std::vector<std::string> names;
  const void* raw = nullptr;
  size_t size = 0;
  int r = sd_bus_message_read_array(m, 'i', &raw, &size);
  if (r >= 0) {
    const int* p = static_cast<const int*>(raw);
    ids.assign(p, p + size / sizeof(int));
    r = readStrings(m, names);
  }
  if (r < 0) return r;
  if (ids.empty()) {
    ids.push_back(0);
    for (size_t i = 0; i < st->menu.size(); ++i) ids.push_back(st->idAt(i));
  }
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
  for (int id : ids) {
    if (id != 0 && !st->itemByID(id)) continue;
    if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
    if (r >= 0) r = sd_bus_message_append(reply, "i", id);
    if (r >= 0) r = appendItemProps(reply, *st, id, names);
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int menuGetProperty(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  auto* st = static_cast<State*>(userdata);
  int id = 0;
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &name);
  if (r < 0) return r;
  const TrayItem* it = st->itemByID(id);
  if (!it) return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "no such menu entry");
  if (!std::strcmp(name, "label") && !it->Separator) return sd_bus_reply_method_return(m, "v", "s", menuLabel(it->Title).c_str());
  if (!std::strcmp(name, "type") && it->Separator) return sd_bus_reply_method_return(m, "v", "s", "separator");
  if (!std::strcmp(name, "enabled") && !it->Separator) return sd_bus_reply_method_return(m, "v", "b", !it->Disabled);
  if (!std::strcmp(name, "visible")) return sd_bus_reply_method_return(m, "v", "b", 1);
  return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "no such property");
}

// A "clicked" on an entry runs what it stands for.
void menuEvent(State& st, int id, const char* eventId) {
  if (std::strcmp(eventId, "clicked") != 0) return;
  const TrayItem* it = st.itemByID(id);
  if (!it || it->Separator || it->Disabled || !st.cfg.OnChoose) return;
  st.dispatch([choose = st.cfg.OnChoose, id] { choose(id); });
}

int menuEventMethod(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* st = static_cast<State*>(userdata);
  int id = 0;
  const char* eventId = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &eventId);
  if (r < 0) return r;
  std::string event = eventId;
  // The rest (data, timestamp) says nothing that matters here.
  r = sd_bus_reply_method_return(m, "");
  menuEvent(*st, id, event.c_str());
  return r;
}

int menuEventGroup(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* st = static_cast<State*>(userdata);
  std::vector<std::pair<int, std::string>> events;
  int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
  while (r >= 0) {
    r = sd_bus_message_enter_container(m, 'r', "isvu");
    if (r <= 0) break;
    int id = 0;
    const char* eventId = nullptr;
    r = sd_bus_message_read(m, "is", &id, &eventId);
    if (r >= 0) events.emplace_back(id, eventId);
    if (r >= 0) r = sd_bus_message_skip(m, "vu");
    if (r >= 0) r = sd_bus_message_exit_container(m);
  }
  if (r < 0) return r;
  r = sd_bus_reply_method_return(m, "ai", 0);
  for (const auto& [id, ev] : events) menuEvent(*st, id, ev.c_str());
  return r;
}

int menuAboutToShow(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* st = static_cast<State*>(userdata);
  bool changed = st->rebuildMenu();
  int r = sd_bus_reply_method_return(m, "b", static_cast<int>(changed));
  if (changed) sendLayoutUpdated(*st);
  return r;
}

int menuAboutToShowGroup(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* st = static_cast<State*>(userdata);
  bool changed = st->rebuildMenu();
  int r = changed ? sd_bus_reply_method_return(m, "aiai", 1, 0, 0) : sd_bus_reply_method_return(m, "aiai", 0, 0);
  if (changed) sendLayoutUpdated(*st);
  return r;
}

const sd_bus_vtable kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", menuVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", menuString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", menuString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", menuThemePath, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", menuGetLayout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", menuGetGroupProperties, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", menuGetProperty, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", menuEventMethod, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", menuEventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", menuAboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", menuAboutToShowGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END};

// ---------------------------------------------------------------- registration

// Sends the call m; done runs with the answer while the item is still up
// (an answer may come after it is gone).
void sendCall(State& st, sd_bus_message* m, void (*done)(State&, sd_bus_message*)) {
  busCall(st.bus, m, [weak = st.weak_from_this(), done](sd_bus_message* reply) {
    auto self = weak.lock();
    if (self && !self->down) done(*self, reply);
  });
}

void afterHostCheck(State& st, sd_bus_message* reply) {
  int registered = 0;
  if (reply && sd_bus_message_read(reply, "v", "b", &registered) >= 0 && registered) st.shown();
  else st.noTray();
}

void afterRegister(State& st, sd_bus_message* reply) {
  if (!reply) {
    st.noTray();
    return;
  }
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_method_call(st.bus, &m, StatusItem::kWatcherName, StatusItem::kWatcherPath,
                                     "org.freedesktop.DBus.Properties", "Get") < 0 ||
      sd_bus_message_append(m, "ss", StatusItem::kWatcherName, "IsStatusNotifierHostRegistered") < 0) {
    sd_bus_message_unref(m);
    return;
  }
  sendCall(st, m, afterHostCheck);
}

int onWatcherOwner(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* st = static_cast<State*>(userdata);
  const char *name = nullptr, *before = nullptr, *after = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0) return 0;
  // A watcher that starts (or starts again) has never heard of the item.
  if (after && *after) st->registerItem();
  return 0;
}

int onHostRegistered(sd_bus_message*, void* userdata, sd_bus_error*) {
  static_cast<State*>(userdata)->shown();
  return 0;
}

}  // namespace

void StatusItem::State::registerItem() {
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_method_call(bus, &m, kWatcherName, kWatcherPath, kWatcherName,
                                     "RegisterStatusNotifierItem") < 0 ||
      sd_bus_message_append(m, "s", name.c_str()) < 0) {
    sd_bus_message_unref(m);
    noTray();
    return;
  }
  // Without a watcher there is nobody to start: it comes by itself or not.
  sd_bus_message_set_auto_start(m, 0);
  sendCall(*this, m, afterRegister);
}

void StatusItem::State::setUp() {
  rebuildMenu();  // a tray may ask for entries before it asks for the layout
  auto keep = [this](sd_bus_slot* slot) { slots.push_back(slot); };
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_request_name(bus, name.c_str(), 0);
  if (r < 0) say("tray: cannot take the name " + name + " on the session bus: " + std::strerror(-r));
  if (sd_bus_add_object_vtable(bus, &slot, kItemPath, kItemInterface, kItemVtable, this) >= 0) keep(slot);
  else say("tray: cannot put the icon on the session bus");
  if (sd_bus_add_object_vtable(bus, &slot, kMenuPath, kMenuInterface, kMenuVtable, this) >= 0) keep(slot);
  // Only the watcher's name is of interest; the bus filters out the rest.
  std::string rule = std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                 "member='NameOwnerChanged',arg0='") + kWatcherName + "'";
  if (sd_bus_add_match(bus, &slot, rule.c_str(), onWatcherOwner, this) >= 0) keep(slot);
  if (sd_bus_match_signal(bus, &slot, kWatcherName, kWatcherPath, kWatcherName, "StatusNotifierHostRegistered",
                          onHostRegistered, this) >= 0)
    keep(slot);
  registerItem();
}

void StatusItem::State::tearDown() {
  if (down || !bus) return;
  down = true;
  for (auto* s : slots) sd_bus_slot_unref(s);
  slots.clear();
  sd_bus_release_name(bus, name.c_str());
}

std::shared_ptr<StatusItem> StatusItem::Start(const std::shared_ptr<SessionBus>& bus, TrayConfig cfg, LogFunc log,
                                              const EnvFn& env) {
  std::shared_ptr<StatusItem> item(new StatusItem());
  auto st = std::make_shared<State>();
  st->name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++itemCounter);
  st->iconName = !cfg.IconName.empty() && themeHasIcon(cfg.IconName, env) ? cfg.IconName : "";
  st->pixmaps = iconImages(cfg.Icon);
  st->cfg = std::move(cfg);
  st->log = std::move(log);
  item->bus_ = bus;
  item->st_ = st;
  if (!bus) return item;
  // The close hook holds the state until the bus is done with it.
  bus->onClose([st](sd_bus*) { st->tearDown(); });
  bus->post([st](sd_bus* b) {
    st->bus = b;
    st->setUp();
  });
  return item;
}

void StatusItem::Stop() {
  if (auto bus = bus_.lock()) bus->post([st = st_](sd_bus*) { st->tearDown(); });
  st_->running.wait();
}

StatusItem::~StatusItem() { st_->running.wait(); }

}  // namespace vtl::plat
