#include "internal/plat/clipboard_x11.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace vtl::plat {

using base::Error;
using base::Result;

struct ClipboardWatch::State {
  xcb_connection_t* conn = nullptr;
  xcb_window_t window = 0;
  xcb_atom_t clipboard = 0, utf8 = 0, property = 0, incr = 0;
  std::uint8_t xfixesEvent = 0;
  int wakeFd = -1;
  std::function<bool()> wanted;
  std::function<void(const std::string&)> onText;
  LogFunc log;
  std::thread thread;
  std::once_flag stopOnce;

  ~State() {
    if (conn) xcb_disconnect(conn);
    if (wakeFd >= 0) ::close(wakeFd);
  }
  void loop();
  void handle(xcb_generic_event_t* ev);
};

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, cookie, nullptr);
  xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

}  // namespace

Result<std::unique_ptr<ClipboardWatch>> ClipboardWatch::Start(const std::string& display,
                                                              std::function<bool()> wanted,
                                                              std::function<void(const std::string&)> onText,
                                                              LogFunc log) {
  auto st = std::make_shared<State>();
  int screenNo = 0;
  st->conn = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNo);
  if (xcb_connection_has_error(st->conn)) return Error::make("cannot open the X display");
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(st->conn, &xcb_xfixes_id);
  if (!ext || !ext->present) return Error::make("the X display has no XFixes extension");
  st->xfixesEvent = ext->first_event;
  // XFixes must be told the version it is used at before its first request.
  std::free(xcb_xfixes_query_version_reply(st->conn, xcb_xfixes_query_version(st->conn, 5, 0), nullptr));

  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(st->conn));
  for (int i = 0; i < screenNo && it.rem; ++i) xcb_screen_next(&it);
  if (!it.data) return Error::make("the X display has no screen");
  st->window = xcb_generate_id(st->conn);
  xcb_create_window(st->conn, XCB_COPY_FROM_PARENT, st->window, it.data->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, it.data->root_visual, 0, nullptr);
  st->clipboard = atom(st->conn, "CLIPBOARD");
  st->utf8 = atom(st->conn, "UTF8_STRING");
  st->property = atom(st->conn, "VTL_CLIPBOARD");
  st->incr = atom(st->conn, "INCR");
  if (!st->clipboard || !st->utf8 || !st->property) return Error::make("the X display refused the clipboard's names");
  xcb_xfixes_select_selection_input(st->conn, st->window, st->clipboard,
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
  xcb_flush(st->conn);
  if (xcb_connection_has_error(st->conn)) return Error::make("the X display closed the connection");

  st->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (st->wakeFd < 0) return Error::fromErrno("clipboard watch", errno);
  st->wanted = std::move(wanted);
  st->onText = std::move(onText);
  st->log = std::move(log);
  try {
    st->thread = std::thread([raw = st.get()] { raw->loop(); });
  } catch (const std::system_error& e) {
    return Error::make(std::string("clipboard watch: cannot start its thread: ") + e.what());
  }
  std::unique_ptr<ClipboardWatch> w(new ClipboardWatch());
  w->st_ = std::move(st);
  return w;
}

void ClipboardWatch::State::handle(xcb_generic_event_t* ev) {
  std::uint8_t type = ev->response_type & 0x7f;
  if (type == xfixesEvent + XCB_XFIXES_SELECTION_NOTIFY) {
    auto* n = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(ev);
    if (n->selection != clipboard || n->owner == XCB_NONE || n->owner == window) return;
    if (wanted && !wanted()) return;
    // The owner answers with a SelectionNotify once the text is in our
    // window's property.
    xcb_convert_selection(conn, window, clipboard, utf8, property, n->selection_timestamp);
    xcb_flush(conn);
    return;
  }
  if (type != XCB_SELECTION_NOTIFY) return;
  auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
  if (n->requestor != window || n->property == XCB_NONE) return;  // no text on the clipboard
  auto cookie = xcb_get_property(conn, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxText / 4);
  xcb_get_property_reply_t* r = xcb_get_property_reply(conn, cookie, nullptr);
  if (!r) return;
  // A text sent in pieces (INCR), or one longer than kMaxText, is no address.
  if (r->type != incr && r->bytes_after == 0 && r->format == 8) {
    std::string text(static_cast<const char*>(xcb_get_property_value(r)),
                     static_cast<size_t>(xcb_get_property_value_length(r)));
    if (onText) onText(text);
  }
  std::free(r);
}

void ClipboardWatch::State::loop() {
  int xfd = xcb_get_file_descriptor(conn);
  for (;;) {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
      handle(ev);
      std::free(ev);
    }
    if (xcb_connection_has_error(conn)) {
      if (log) log("clipboard watch: the X display went away; the watch has ended");
      return;
    }
    struct pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;  // Stop
  }
}

void ClipboardWatch::Stop() {
  std::call_once(st_->stopOnce, [this] {
    std::uint64_t one = 1;
    (void)!::write(st_->wakeFd, &one, sizeof one);
    if (st_->thread.joinable()) st_->thread.join();
  });
}

ClipboardWatch::~ClipboardWatch() { Stop(); }

}  // namespace vtl::plat
