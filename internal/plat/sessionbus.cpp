#include "internal/plat/sessionbus.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

namespace vtl::plat {

using base::DoneSignal;
using base::Error;
using base::Result;
using base::runThread;

namespace {

Error busError(const std::string& what, int r) { return Error::fromErrno(what, r < 0 ? -r : r); }

// Milliseconds until the absolute CLOCK_MONOTONIC time usec (sd-bus's
// timeout form); -1 for none.
int pollTimeout(uint64_t usec) {
  if (usec == UINT64_MAX) return -1;
  struct timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  if (usec <= now) return 0;
  uint64_t ms = (usec - now + 999) / 1000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

Result<std::shared_ptr<SessionBus>> SessionBus::Connect(const std::string& address, std::function<void()> onLost) {
  sd_bus* bus = nullptr;
  int r;
  if (address.empty()) {
    r = sd_bus_open_user(&bus);
    if (r < 0) return busError("connect to the session bus", r);
  } else {
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    if (r < 0) {
      sd_bus_unref(bus);
      return busError("connect to the session bus", r);
    }
  }
  const char* unique = nullptr;
  r = sd_bus_get_unique_name(bus, &unique);  // waits for the bus's greeting
  if (r < 0) {
    sd_bus_flush_close_unref(bus);
    return busError("connect to the session bus", r);
  }
  std::shared_ptr<SessionBus> sb(new SessionBus());
  sb->bus_ = bus;
  sb->unique_ = unique ? unique : "";
  sb->onLost_ = std::move(onLost);
  sb->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (sb->wakeFd_ < 0) return Error::fromErrno("session bus", errno);  // the destructor closes the bus
  try {
    sb->thread_ = std::thread([raw = sb.get()] { raw->loop(); });
  } catch (const std::system_error& e) {
    return Error::make(std::string("session bus: cannot start its thread: ") + e.what());
  }
  return sb;
}

SessionBus::~SessionBus() {
  Close();
  if (bus_) sd_bus_flush_close_unref(bus_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void SessionBus::wake() {
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void SessionBus::post(Task task) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  wake();
}

void SessionBus::onClose(Task hook) {
  std::lock_guard lk(mu_);
  if (!stopping_) closeHooks_.push_back(std::move(hook));
}

std::string SessionBus::uniqueName() const { return unique_; }

bool SessionBus::onBusThread() const { return thread_.get_id() == std::this_thread::get_id(); }

void SessionBus::Close() {
  bool first;
  {
    std::lock_guard lk(mu_);
    first = !closed_;
    closed_ = true;
    stopping_ = true;
  }
  if (first && wakeFd_ >= 0) wake();
  // From the bus thread itself the loop ends on its own after this task.
  if (onBusThread()) return;
  std::lock_guard jl(joinMu_);  // two closing threads must not both join
  if (thread_.joinable()) thread_.join();
}

void SessionBus::loop() {
  bool lost = false;
  for (;;) {
    std::vector<Task> tasks;
    bool stop;
    {
      std::lock_guard lk(mu_);
      tasks.swap(tasks_);
      stop = stopping_;
    }
    for (auto& t : tasks) t(bus_);
    if (stop) break;

    int r;
    do {
      r = sd_bus_process(bus_, nullptr);
    } while (r > 0);
    if (r < 0) {
      lost = true;
      break;
    }
    struct pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                            {wakeFd_, POLLIN, 0}};
    uint64_t usec = UINT64_MAX;
    sd_bus_get_timeout(bus_, &usec);
    if (::poll(fds, 2, pollTimeout(usec)) < 0 && errno != EINTR) {
      lost = true;
      break;
    }
    if (fds[1].revents) {
      uint64_t n;
      (void)!::read(wakeFd_, &n, sizeof n);
    }
  }

  std::vector<Task> hooks;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    hooks.swap(closeHooks_);
    tasks_.clear();
  }
  // The hooks also free what was put on the bus, so they run either way.
  for (auto& h : hooks) h(bus_);
  if (!lost) sd_bus_flush(bus_);
  else if (onLost_) onLost_();
}

// ---------------------------------------------------------------- calls

namespace {

using Done = std::function<void(sd_bus_message*)>;

int onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* done = static_cast<Done*>(userdata);
  (*done)(sd_bus_message_is_method_error(reply, nullptr) ? nullptr : reply);
  return 0;
}

}  // namespace

void busCall(sd_bus* bus, sd_bus_message* m, std::function<void(sd_bus_message*)> done) {
  auto* held = new Done(std::move(done));
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_call_async(bus, &slot, m, onReply, held, 0);
  sd_bus_message_unref(m);
  if (r < 0) {
    (*held)(nullptr);
    delete held;
    return;
  }
  // The bus keeps the slot until the answer came (or the bus goes); the
  // continuation goes with it.
  sd_bus_slot_set_destroy_callback(slot, [](void* p) { delete static_cast<Done*>(p); });
  sd_bus_slot_set_floating(slot, 1);
  sd_bus_slot_unref(slot);
}

bool ChoiceRuns::run(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  std::erase_if(running_, [](const auto& d) { return d->isDone(); });
  try {
    running_.push_back(runThread(std::move(fn)));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void ChoiceRuns::wait() {
  std::vector<std::shared_ptr<DoneSignal>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(running_);
  }
  for (auto& d : all) d->wait();
}

}  // namespace vtl::plat
