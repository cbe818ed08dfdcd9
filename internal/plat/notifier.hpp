// Notifications through the desktop's notification service
// (org.freedesktop.Notifications on the session bus).
//
// The service's capabilities are asked at start: actions are sent only to a
// service that shows them, and texts are escaped for one that reads markup.
// When there is no service, one line is logged, and each later notification
// asks again (and is dropped while there is none). The action the user
// chooses runs on a thread of its own.
//
// Threading: Show may be called from any thread; Stop from any thread but
// the bus thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/plat/desktop.hpp"
#include "internal/plat/sessionbus.hpp"

namespace vtl::plat {

class Notifier {
 public:
  using LogFunc = std::function<void(const std::string&)>;

  static constexpr const char* kServiceName = "org.freedesktop.Notifications";
  static constexpr const char* kServicePath = "/org/freedesktop/Notifications";
  // The most notifications whose actions are remembered; older ones are
  // forgotten (a service need not say when it closed one).
  static constexpr size_t kRemembered = 64;

  // appName and appIcon (an icon theme name, or "") go with every
  // notification; desktopEntry names the program's desktop entry.
  static std::shared_ptr<Notifier> Start(const std::shared_ptr<SessionBus>& bus, std::string appName,
                                         std::string appIcon, std::string desktopEntry, LogFunc log);
  void Show(Notification n);
  // Forgets the actions and waits for chosen ones still running.
  void Stop();
  ~Notifier();

  struct State;  // lives on the bus thread

 private:
  Notifier() = default;
  std::weak_ptr<SessionBus> bus_;
  std::shared_ptr<State> st_;
};

}  // namespace vtl::plat
