// The kinds of download, one entry each: which addresses are of the kind,
// what its record holds beside the common fields, which probe answers for
// it and which runner runs it. Adding, changing an address, starting a run,
// restoring the state file and probing all ask this table; none keeps a
// list of kinds of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/result.hpp"
#include "internal/engine/run.hpp"
#include "internal/model/config.hpp"
#include "internal/model/probe.hpp"
#include "internal/model/types.hpp"
#include "internal/net/net.hpp"

namespace vtl::hls {
struct probeEnv;
}  // namespace vtl::hls

namespace vtl::manager {

class Manager;
struct item;
struct AddRequest;

struct kindEntry {
  std::string_view name{};                // the record's "kind"
  std::vector<std::string_view> schemes{};  // the address schemes it runs over
  // An add may name it ("hls", "ytdlp"); the others come from the address.
  bool askable = false;
  // A video or sound stream: its file name comes from the title, its folder
  // from the video or music category.
  bool media = false;
  // Where its bytes wait until the file is whole: "part" (a part file of
  // byte ranges, shared by the kinds on the segmented runner) or "job" (a
  // work folder beside the part path).
  std::string_view storage = "part";
  // Its stream address is a playlist of the pieces in its job folder, until
  // the file is whole.
  bool playlist = false;
  // The probe's name for it in a probe request ("hls", "video"); "" none.
  std::string_view probeName{};
  // Whether the address alone says it is of this kind (an .m3u8 playlist);
  // null: never.
  bool (*claims)(const net::urlParts& u) = nullptr;
  // Addresses of its own form that name no host (magnet: links): whether
  // url is one, and whether it can be used (an error saying why not).
  bool (*ownsAddress)(std::string_view url) = nullptr;
  base::Error (*checkAddress)(std::string_view url) = nullptr;
  // What a record of this kind holds beside the common fields, set up when
  // a download becomes of the kind (added as it, changed into it, found to
  // be it); req is the add's request, or null.
  void (*setUp)(model::Download& d, const model::Settings& s, const AddRequest* req) = nullptr;
  // What an add brings beside the address (an uploaded .torrent file): kept
  // in the data folder and taken into the record before it is placed. Called
  // without the manager's lock; null: nothing.
  base::Error (*prepare)(const std::string& dataDir, model::Download& d, const AddRequest& req) = nullptr;
  // Once a removal is saved: what the kind keeps in the data folder for d
  // goes, and with deleteFile the files of a completed d (which may be a
  // folder of them); the part path and work folder go as for every kind.
  // Null: the completed file is one file at its path.
  void (*forget)(const std::string& dataDir, const model::Download& d, bool deleteFile) = nullptr;
  // The files of a download made of many, when no run can tell (read from
  // the data folder; called without the manager's lock). Null: none.
  std::vector<model::FileView> (*filesOf)(const std::string& dataDir, const model::Download& d) = nullptr;
  // What can be downloaded at the address (the caller bounds ctx).
  base::Result<model::ProbeResult> (*probe)(const hls::probeEnv& env, const base::Ctx& ctx,
                                            const model::ProbeRequest& req) = nullptr;
  // A run of it; called with the manager's lock held.
  base::Result<std::shared_ptr<engine::runner>> (*newRunner)(Manager& m, const std::shared_ptr<item>& it) = nullptr;
};

// Every kind, in no particular order.
const std::vector<kindEntry>& kinds();
// The kind whose own form of address url is (a magnet: link), or null.
const kindEntry* kindOwning(std::string_view url);
// The kind of this name, or null.
const kindEntry* kindNamed(std::string_view name);
// The kind a probe request names ("hls", "video"), or null.
const kindEntry* kindForProbe(std::string_view probeName);
// The kind of a new download at u: the one asked for when it may be asked
// for and runs over the scheme, else the plain kind of the scheme (whose
// run finds out when the address serves a stream and restarts it as one).
// An error for a scheme no kind runs over.
base::Result<const kindEntry*> kindForAdd(const net::urlParts& u, std::string_view asked);
// The kind of a download of kind old whose address becomes u: the kind the
// address claims (an .m3u8 playlist, an .mpd manifest); otherwise a stream
// stays a stream of its kind over http(s), else the plain kind of the scheme. A changed
// address is decided here, not by the next run: a run that resumes what it
// has never asks the server what the address serves.
base::Result<const kindEntry*> kindForChange(std::string_view old, const net::urlParts& u);

}  // namespace vtl::manager
