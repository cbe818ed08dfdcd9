// Batch lists: expanding patterns and pasted text, stored link lists, adding.
#include "internal/api/routes.hpp"
#include "internal/manager/manager.hpp"
#include "internal/model/batch.hpp"
#include "internal/plat/plat.hpp"

namespace vtl::api {

Reply handlers::hBatchExpand(Call& c) {
  Json body;
  if (auto err = bodyObject(c, body)) return err;
  std::string pattern, text;
  base::readField(body, "pattern", pattern);
  base::readField(body, "text", text);
  std::vector<std::string> urls;
  if (!plat::trimSpace(pattern).empty()) {
    auto r = model::ExpandBatch(pattern, model::kBatchLimit);
    if (!r) return newHTTPError(400, r.error().message());
    urls = std::move(*r);
  } else {
    auto r = model::ParseURLListWithin(text, model::kBatchLimit);
    if (!r) return newHTTPError(400, r.error().message());
    urls = std::move(*r);
  }
  return Json{{"urls", urls}};
}

// The lock stays held until the answer is built, because b refers into the map. The stored cookie
// and user agent are left out of the answer; hBatchAdd reads them from the batch itself.
Reply handlers::hBatchGet(Call& c) {
  std::string id = c.var("id");
  std::lock_guard lk(c.s.mu_);
  auto it = c.s.batches_.find(id);
  if (it == c.s.batches_.end()) return newHTTPError(404, "not found");
  const batchInfo& b = it->second;
  return Json{{"urls", b.URLs}, {"referrer", b.Referrer}, {"title", b.Title}, {"pageUrl", b.PageURL}};
}

Reply handlers::hBatchAdd(Call& c) {
  Json body;
  if (auto err = bodyObject(c, body)) return err;
  std::vector<std::string> urls;
  base::readField(body, "urls", urls);
  if (urls.empty()) return newHTTPError(400, "no addresses");
  if (urls.size() > static_cast<size_t>(model::kBatchLimit)) return newHTTPError(400, "too many addresses");
  manager::AddRequest req;
  base::readField(body, "dir", req.Dir);
  base::readField(body, "category", req.Category);
  base::readField(body, "queue", req.Queue);
  base::readField(body, "start", req.Start);
  base::readField(body, "referrer", req.Referer);
  std::string batchId;
  base::readField(body, "batch", batchId);
  if (c.scope && batchId != c.scope->batch) return notInThisWindow();
  if (auto err = refuseNulPath(req.Dir)) return err;
  if (auto err = c.s.m_->CheckDir(req.Dir)) return err;
  if (!batchId.empty()) {
    std::lock_guard lk(c.s.mu_);
    if (auto it = c.s.batches_.find(batchId); it != c.s.batches_.end()) {
      req.Cookie = it->second.Cookie;
      req.UserAgent = it->second.UA;
      req.PageURL = it->second.PageURL;
      if (req.Referer.empty()) req.Referer = it->second.Referrer;
    }
  }
  // Without a queue and not starting, the downloads wait in the main queue.
  if (req.Queue.empty() && !req.Start) req.Queue = "main";
  std::int64_t added = 0, failed = 0;
  manager::SaveGroup oneWrite(*c.s.m_);  // answered once the state file holds them all
  for (const auto& u : urls) {
    req.URL = u;
    if (c.s.m_->Add(req)) added++;
    else failed++;
  }
  // Not acknowledged unless on disk; what was added stays in the list and is
  // saved once there is room.
  if (auto err = oneWrite.commit()) return err;
  return Json{{"added", added}, {"failed", failed}};
}

}  // namespace vtl::api
