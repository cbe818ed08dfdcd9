/*
 * Serialises the answer of a probe into JSON text. The object starts with the kind, then gains one
 * array for each non-empty list and one key for each scalar that is set, so whoever reads it must
 * take a missing key as empty, zero or false.
 */
#include "internal/model/probe.hpp"

#include "internal/base/json.hpp"

namespace vtl::model {

using base::Json;

std::string probeResultToJson(const ProbeResult& r) {
  Json j{{"kind", r.Kind}};
  if (!r.Title.empty()) j["title"] = r.Title;
  if (r.Duration != 0) j["duration"] = r.Duration;
  if (!r.Thumbnail.empty()) j["thumbnail"] = r.Thumbnail;
  if (!r.Variants.empty()) {
    Json vs = Json::array();
    for (const auto& v : r.Variants) {
      // The address and label go in even when empty, unlike the keys below them. Entries keep the
      // order of the vector, so the ranking made by the probe survives.
      Json x{{"url", v.URL}, {"label", v.Label}};
      if (v.Width) x["width"] = v.Width;
      if (v.Height) x["height"] = v.Height;
      if (v.Bandwidth) x["bandwidth"] = v.Bandwidth;
      if (!v.AudioURL.empty()) x["audioUrl"] = v.AudioURL;
      vs.push_back(std::move(x));
    }
    j["variants"] = std::move(vs);
  }
  if (!r.Audios.empty()) {
    Json as = Json::array();
    for (const auto& a : r.Audios) {
      Json x{{"url", a.URL}, {"label", a.Label}};
      if (!a.Lang.empty()) x["lang"] = a.Lang;
      as.push_back(std::move(x));
    }
    j["audios"] = std::move(as);
  }
  if (!r.Formats.empty()) {
    Json fs = Json::array();
    for (const auto& f : r.Formats) {
      Json x{{"selector", f.Selector}, {"label", f.Label}, {"ext", f.Ext}};
      if (f.Height) x["height"] = f.Height;
      if (f.Size) x["size"] = f.Size;
      // Written only as true; a format without the key has Audio false.
      if (f.Audio) x["audio"] = true;
      fs.push_back(std::move(x));
    }
    j["formats"] = std::move(fs);
  }
  if (r.Live) j["live"] = true;
  if (r.NeedFFmpeg) j["needFfmpeg"] = true;
  if (r.BestHeight) j["bestHeight"] = r.BestHeight;
  if (r.ListCount) j["listCount"] = r.ListCount;
  if (!r.FileName.empty()) j["fileName"] = r.FileName;
  return base::dumpJson(j);
}

}  // namespace vtl::model
