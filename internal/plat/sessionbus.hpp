// The desktop session's message bus (D-Bus, through sd-bus): one connection
// and one thread that serves it, shared by the tray icon and the
// notifications.
//
// Threading: an sd-bus connection may be used by one thread only, so every
// use of it happens on the bus thread: the connection's own callbacks run
// there, and other threads hand work to it with post(). Close() runs the
// close hooks on the bus thread, stops it and joins it; called on the bus
// thread itself it only stops it. The object is never destroyed on the bus
// thread (the destructor joins it).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/result.hpp"
#include "internal/base/sync.hpp"

struct sd_bus;
struct sd_bus_message;

namespace vtl::plat {

class SessionBus {
 public:
  using Task = std::function<void(sd_bus*)>;

  // Connects to the bus at address (a D-Bus address such as
  // "unix:path=/run/user/1000/bus"), or with "" to the user's session bus
  // (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus), and starts the
  // bus thread. onLost runs on the bus thread when the bus goes away under
  // the program (the session ended); the thread then stops.
  static base::Result<std::shared_ptr<SessionBus>> Connect(const std::string& address,
                                                           std::function<void()> onLost = {});
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // Runs task on the bus thread (soon, in order). After Close it is dropped.
  void post(Task task);
  // Runs hook on the bus thread when the bus closes, before the connection
  // goes: the place to take down what was put on the bus.
  void onClose(Task hook);
  // The unique name of this connection (":1.42").
  std::string uniqueName() const;
  bool onBusThread() const;
  void Close();

 private:
  SessionBus() = default;
  void loop();
  void wake();

  sd_bus* bus_ = nullptr;  // used on the bus thread only (and before it starts)
  int wakeFd_ = -1;
  std::string unique_;
  std::function<void()> onLost_;
  std::thread thread_;
  std::mutex joinMu_;

  std::mutex mu_;  // guards the fields below; never held while a task runs
  std::vector<Task> tasks_;
  std::vector<Task> closeHooks_;
  bool stopping_ = false;
  bool closed_ = false;
};

// Sends the method call m (taking it) on the bus thread and hands its answer
// to done there, or null when the call failed or got an error. done may be
// dropped without a call when the bus closes first.
void busCall(sd_bus* bus, sd_bus_message* m, std::function<void(sd_bus_message* reply)> done);

// What the user chose on the desktop, each run on a thread of its own so
// that nothing slow runs on the bus thread; wait() joins those still
// running. Any thread.
class ChoiceRuns {
 public:
  // False when no thread could be started (fn did not run).
  bool run(std::function<void()> fn);
  void wait();

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<base::DoneSignal>> running_;
};

}  // namespace vtl::plat
