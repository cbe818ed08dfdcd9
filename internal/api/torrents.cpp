// A .torrent file the user picked or dropped on the window: the body is the
// file itself (at most the API's body cap), checked before anything is
// added; the download then waits for its add dialog like any other.
#include <algorithm>

#include "internal/api/routes.hpp"
#include "internal/manager/manager.hpp"
#include "internal/manager/views_json.hpp"
#include "internal/torrent/meta.hpp"

namespace vtl::api {

Reply handlers::hTorrentFile(Call& c) {
  if (!c.body) {
    if (c.req.readBody) c.body = c.req.readBody(kMaxBody);
    else if (c.req.body.size() > kMaxBody) c.body = base::Result<std::string>(base::Error::make("the request body is larger than 8 MiB"));
    else c.body = c.req.body;
  }
  if (!*c.body) return newHTTPError(400, "invalid request: " + c.body->error().message());
  const std::string& file = **c.body;
  auto meta = torrent::readTorrent(file);
  if (!meta) return meta.error();
  manager::AddRequest r;
  r.URL = torrent::magnetFor(*meta);
  r.TorrentFile = file;
  // The add dialog decides, unless the caller starts it at once.
  r.Start = c.req.param("start") == "1";
  r.Pending = !r.Start;
  auto v = c.s.m_->Add(r);
  if (!v) return v.error();
  Json dups = Json::array();
  for (const auto& id : c.s.m_->FindByURL(r.URL))
    if (id != v->d.ID) dups.push_back(id);
  return Json{{"download", manager::viewJson(*v)}, {"duplicates", dups}};
}

}  // namespace vtl::api
