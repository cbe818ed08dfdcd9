/*
 * Builds the tray's menu and the callbacks behind it. A chosen entry comes back as its ID, which
 * OnChoose maps to the server, the manager or the quit function. The callbacks share no state but
 * weak references, locked anew on each call, so once the objects are gone they do nothing or fall
 * back.
 */
#include "cmd/vtl/tray.hpp"

#include "internal/api/server.hpp"
#include "internal/base/embedded.hpp"
#include "internal/manager/manager.hpp"

namespace vtl::app {

std::vector<plat::TrayItem> trayMenu(const std::string& lang) {
  bool vi = lang == "vi";
  plat::TrayItem sep;
  sep.Separator = true;
  return {
      {kTrayOpen, vi ? "Mở Vantrel" : "Open Vantrel", false, false},
      sep,
      {kTrayStopAll, vi ? "Dừng tất cả" : "Stop all", false, false},
      sep,
      {kTrayExit, vi ? "Thoát" : "Exit", false, false},
  };
}

plat::TrayConfig trayConfig(const std::shared_ptr<manager::Manager>& m, const std::shared_ptr<api::Server>& s,
                            std::function<void()> quit, std::function<void(const std::string&)> log) {
  // Weak: a tray that outlives the quit must not keep the server or the
  // manager alive.
  std::weak_ptr<manager::Manager> wm = m;
  std::weak_ptr<api::Server> ws = s;
  plat::TrayConfig cfg;
  cfg.Title = api::kProductName;
  cfg.IconName = "vtl";
  if (const auto* ico = base::findEmbedded(base::webFiles(), "favicon.ico")) cfg.Icon = ico->data;
  // Built on each call, so a changed interface language shows the next time the menu is asked for;
  // without a server the system language decides.
  cfg.Menu = [ws] {
    auto srv = ws.lock();
    return trayMenu(srv ? srv->language() : plat::SystemLanguage());
  };
  cfg.OnOpen = [ws] {
    if (auto srv = ws.lock()) srv->ShowMain();
  };
  cfg.OnChoose = [ws, wm, quit](int id) {
    if (id == kTrayOpen) {
      if (auto srv = ws.lock()) srv->ShowMain();
    } else if (id == kTrayStopAll) {
      if (auto mm = wm.lock()) mm->StopAll();
    } else if (id == kTrayExit && quit) {
      quit();
    }
  };
  cfg.OnSessionEnd = [wm, log] {
    // An empty std::function would throw when called.
    if (log) log("the desktop session is ending (sign-out, restart or shutdown)");
    if (auto mm = wm.lock()) mm->Flush();
  };
  return cfg;
}

}  // namespace vtl::app
