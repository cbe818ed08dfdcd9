/*
 * Sends desktop notifications over the session bus and runs the callback of the action a user
 * picks. Show, Start and Stop post closures to the bus, so the bus fields of State are touched on
 * one thread and need no lock. A notification passes through show, which queues it until
 * GetCapabilities has answered, then through send, whose reply brings the id that remember stores
 * with the callback. An ActionInvoked signal later looks that id up and starts the callback on
 * another thread. After tearDown, late replies and notifications are ignored.
 */
#include "internal/plat/notifier.hpp"

#include <systemd/sd-bus.h>

#include <cstring>
#include <deque>
#include <vector>

namespace vtl::plat {

namespace {

// Text for a service that reads markup in the body.
std::string escapeMarkup(const std::string& s) {
  // One pass over the input, so the '&' of an inserted entity is not escaped again: "a<b & c"
  // becomes "a&lt;b &amp; c".
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

}  // namespace

// Shared ownership lets the reply handlers take weak_from_this(): a pending call does not keep the
// state alive, and a reply that comes too late finds nothing to lock.
struct Notifier::State : std::enable_shared_from_this<Notifier::State> {
  std::string appName, appIcon, desktopEntry;
  LogFunc log;
  ChoiceRuns running;

  // Bus thread only.
  sd_bus* bus = nullptr;
  sd_bus_slot* actionMatch = nullptr;
  sd_bus_slot* closedMatch = nullptr;
  bool asked = false;   // the capabilities were asked for
  bool known = false;   // ... and answered (or failed)
  bool actions = false;
  bool markup = false;
  bool saidNoService = false;
  bool saidFailure = false;
  bool down = false;
  std::vector<Notification> waiting;  // until the capabilities are known
  // The notifications shown whose actions may still be chosen, oldest first.
  std::deque<std::pair<std::uint32_t, std::function<void(const std::string&)>>> shown;

  void say(const std::string& line) {
    if (log) log(line);
  }

  void askCapabilities();
  void send(const Notification& n);
  void show(Notification n) {
    if (down) return;
    if (!known) {
      waiting.push_back(std::move(n));
      if (!asked) askCapabilities();
      return;
    }
    send(n);
  }
  // At the limit of 64, adding a 65th entry drops the oldest; a later choice on that one finds no
  // entry and does nothing.
  void remember(std::uint32_t id, std::function<void(const std::string&)> onAction) {
    shown.emplace_back(id, std::move(onAction));
    while (shown.size() > kRemembered) shown.pop_front();
  }
  void actionInvoked(std::uint32_t id, const std::string& key) {
    for (auto it = shown.begin(); it != shown.end(); ++it) {
      if (it->first != id) continue;
      // The callback is moved out and its entry erased before it runs, so a second signal with the
      // same id finds nothing. The erase invalidates the iterator, hence the return right after.
      auto fn = std::move(it->second);
      shown.erase(it);
      if (fn && !running.run([fn, key] { fn(key); })) say("notifications: no thread for the chosen action");
      return;
    }
  }
  void closed(std::uint32_t id) {
    std::erase_if(shown, [id](const auto& e) { return e.first == id; });
  }
  // Reached from both Stop and the bus's close hook; the flag makes the second call do nothing, so
  // each slot is released once. Releasing the slots ends the matches that hold a raw pointer to
  // this state.
  void tearDown() {
    if (down) return;
    down = true;
    sd_bus_slot_unref(actionMatch);
    sd_bus_slot_unref(closedMatch);
    actionMatch = closedMatch = nullptr;
    shown.clear();
    waiting.clear();
  }
};

void Notifier::State::askCapabilities() {
  // Set before the reply arrives, so notifications shown meanwhile join the queue without a second
  // call.
  asked = true;
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_method_call(bus, &m, kServiceName, kServicePath, kServiceName, "GetCapabilities") < 0) {
    sd_bus_message_unref(m);
    return;
  }
  busCall(bus, m, [weak = weak_from_this()](sd_bus_message* reply) {
    auto self = weak.lock();
    if (!self || self->down) return;
    if (!reply) {
      // Not there, and not started on demand by the bus either. The next
      // notification asks again: the desktop may still be starting.
      if (!self->saidNoService)
        self->say("notifications: off (no notification service on the session bus); asked again at the next one");
      self->saidNoService = true;
      self->asked = false;
      self->waiting.clear();
      return;
    }
    // Set even if the list below cannot be read; actions and markup then stay false, and
    // notifications go out without buttons and unescaped.
    self->known = true;
    if (sd_bus_message_enter_container(reply, 'a', "s") >= 0) {
      const char* cap = nullptr;
      while (sd_bus_message_read(reply, "s", &cap) > 0) {
        if (!std::strcmp(cap, "actions")) self->actions = true;
        if (!std::strcmp(cap, "body-markup")) self->markup = true;
      }
    }
    auto waiting = std::move(self->waiting);
    self->waiting.clear();
    for (const auto& n : waiting) self->send(n);
  });
}

void Notifier::State::send(const Notification& n) {
  // Buttons need all three: a service that shows them, actions to offer and a callback to run.
  bool withActions = actions && !n.Actions.empty() && n.OnAction;
  sd_bus_message* m = nullptr;
  // r keeps the first failure: every later step is skipped once it is negative, and the single
  // check at the end releases the message.
  int r = sd_bus_message_new_method_call(bus, &m, kServiceName, kServicePath, kServiceName, "Notify");
  std::string body = markup ? escapeMarkup(n.Text) : n.Text;
  // The 0 is the id of a notification to replace, meaning none. Only the body is escaped; the
  // title goes as it stands.
  if (r >= 0) r = sd_bus_message_append(m, "susss", appName.c_str(), 0u, appIcon.c_str(), n.Title.c_str(), body.c_str());
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
  // Keys and labels alternate in one flat array, so two actions give four strings. Without actions
  // the array is still sent, empty, because the method's signature requires it.
  if (withActions)
    for (const auto& [key, label] : n.Actions) {
      if (r >= 0) r = sd_bus_message_append(m, "s", key.c_str());
      if (r >= 0) r = sd_bus_message_append(m, "s", label.c_str());
    }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r >= 0 && !desktopEntry.empty()) r = sd_bus_message_append(m, "{sv}", "desktop-entry", "s", desktopEntry.c_str());
  if (r >= 0) r = sd_bus_message_close_container(m);
  // An expiry of -1 leaves the display time to the service.
  if (r >= 0) r = sd_bus_message_append(m, "i", -1);
  if (r < 0) {
    sd_bus_message_unref(m);
    return;
  }
  auto onAction = withActions ? n.OnAction : nullptr;
  busCall(bus, m, [weak = weak_from_this(), onAction](sd_bus_message* reply) {
    auto self = weak.lock();
    if (!self || self->down) return;
    std::uint32_t id = 0;
    if (!reply || sd_bus_message_read(reply, "u", &id) < 0) {
      if (!self->saidFailure) self->say("notifications: the notification service refused a notification");
      self->saidFailure = true;
      return;
    }
    // The id is known only from this reply, so the callback travels in the closure until now.
    if (onAction) self->remember(id, onAction);
  });
}

namespace {

int onActionInvoked(sd_bus_message* m, void* userdata, sd_bus_error*) {
  std::uint32_t id = 0;
  const char* key = nullptr;
  if (sd_bus_message_read(m, "us", &id, &key) > 0) static_cast<Notifier::State*>(userdata)->actionInvoked(id, key);
  return 0;
}

int onClosed(sd_bus_message* m, void* userdata, sd_bus_error*) {
  std::uint32_t id = 0, reason = 0;
  if (sd_bus_message_read(m, "uu", &id, &reason) > 0) static_cast<Notifier::State*>(userdata)->closed(id);
  return 0;
}

}  // namespace

std::shared_ptr<Notifier> Notifier::Start(const std::shared_ptr<SessionBus>& bus, std::string appName,
                                          std::string appIcon, std::string desktopEntry, LogFunc log) {
  std::shared_ptr<Notifier> n(new Notifier());
  auto st = std::make_shared<State>();
  st->appName = std::move(appName);
  st->appIcon = std::move(appIcon);
  st->desktopEntry = std::move(desktopEntry);
  st->log = std::move(log);
  n->bus_ = bus;
  n->st_ = st;
  // Without a bus the object is still usable: Show finds no bus and drops the notification.
  if (!bus) return n;
  // The close hook holds the state until the bus is done with it.
  bus->onClose([st](sd_bus*) { st->tearDown(); });
  bus->post([st](sd_bus* b) {
    st->bus = b;
    // Asked now, so a desktop without the service is named in the log at start.
    st->askCapabilities();
    // The handlers get a plain pointer, which does not own the state; the close hook's reference
    // keeps it alive for them.
    sd_bus_match_signal(b, &st->actionMatch, kServiceName, kServicePath, kServiceName, "ActionInvoked",
                        onActionInvoked, st.get());
    sd_bus_match_signal(b, &st->closedMatch, kServiceName, kServicePath, kServiceName, "NotificationClosed",
                        onClosed, st.get());
  });
  return n;
}

void Notifier::Show(Notification n) {
  auto bus = bus_.lock();
  if (!bus) return;
  bus->post([st = st_, n = std::move(n)](sd_bus*) mutable { st->show(std::move(n)); });
}

void Notifier::Stop() {
  if (auto bus = bus_.lock()) bus->post([st = st_](sd_bus*) { st->tearDown(); });
  st_->running.wait();
}

// Waits here too, for an owner that never called Stop.
Notifier::~Notifier() { st_->running.wait(); }

}  // namespace vtl::plat
