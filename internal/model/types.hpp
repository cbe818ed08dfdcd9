// The download record, its small companion records, statuses and kinds.
//
// Records are plain values. The manager owns them; everything outside the
// manager works on copies (`Manager::copyOf`), which are deep for Segments,
// Checksum, HLS and YT. `Headers` is shared between copies and must not be
// changed once set.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/result.hpp"

namespace vtl::model {

// Status values ("queued", "connecting", ...). Kept as text: that is how the
// state file and the interface spell them.
namespace status {
inline constexpr std::string_view Queued = "queued";
inline constexpr std::string_view Connecting = "connecting";
inline constexpr std::string_view Downloading = "downloading";
inline constexpr std::string_view Finishing = "finishing";
inline constexpr std::string_view Completed = "completed";
inline constexpr std::string_view Paused = "paused";
inline constexpr std::string_view Error = "error";
}  // namespace status

namespace kind {
inline constexpr std::string_view HTTP = "http";
inline constexpr std::string_view FTP = "ftp";
inline constexpr std::string_view HLS = "hls";
inline constexpr std::string_view DASH = "dash";
inline constexpr std::string_view YtDlp = "ytdlp";
inline constexpr std::string_view Torrent = "torrent";
}  // namespace kind

// True while a run works on the download: connecting, downloading, finishing.
bool Active(std::string_view st);

// A journaled byte range. E is exclusive, -1 while the size is unknown; P is
// the offset up to which bytes are written and flushed (done = P - S).
struct Segment {
  std::int64_t S = 0;
  std::int64_t E = -1;
  std::int64_t P = 0;
  bool operator==(const Segment&) const = default;
};

struct Checksum {
  std::string Algo;      // "md5", "sha1", "sha256" or "sha512"
  std::string Expected;  // lower-case hex
  std::string Actual;
  bool Auto = false;  // the expectation came from the server's headers
  bool OK = false;
  bool operator==(const Checksum&) const = default;
};

struct HLSInfo {
  std::string Variant;
  std::string AudioURL;
  std::string Label;
  int Total = 0;
  int DoneSeg = 0;
  bool ToMP4 = false;
  bool operator==(const HLSInfo&) const = default;
};

struct YTInfo {
  std::string Format;
  std::string Label;
  bool Audio = false;
  bool operator==(const YTInfo&) const = default;
};

// Whether a download can go on from where it stopped: for a segmented run,
// whether byte ranges work on its server. The state file and the interface
// keep it as a number (resumabilityNumber).
enum class Resumability {
  no,       // ranges are unusable: every run starts from byte 0
  unknown,  // not seen to work yet (the server may advertise them): worth a try
  yes,      // ranges worked (or the kind resumes in its own way)
};
// The number of the JSON forms: no -1, unknown 0, yes 1.
int resumabilityNumber(Resumability r);
// Back from a number: below 0 is no, above 0 yes.
Resumability resumabilityOf(std::int64_t n);

// What a torrent keeps beside the common fields. Its file list and the
// library's resume data are files of the data folder, not of the record.
struct TorrentInfo {
  std::string Hash;        // the info-hash, lower-case hex
  bool Meta = false;       // the file list is known (kept in the data folder)
  std::vector<int> Skip;   // files not wanted, by their index in the torrent, ascending
  std::int64_t Uploaded = 0;  // bytes sent to peers in all runs
  std::int64_t SeedMs = 0;    // time spent seeding once complete
  bool operator==(const TorrentInfo&) const = default;
};

using HeaderMap = std::unordered_map<std::string, std::string>;

struct Download {
  std::string ID;
  std::string URL;
  std::string FinalURL;
  std::string Kind;
  std::string Dir;
  std::string FileName;
  bool NameLocked = false;
  bool DirLocked = false;
  std::string Category;
  std::string Queue;
  std::int64_t QPos = 0;
  std::int64_t Size = -1;
  std::int64_t Done = 0;
  std::string Status = std::string(status::Paused);
  std::string Err;
  std::string ErrCode;
  Resumability Resumable = Resumability::unknown;
  int MaxConns = 0;
  std::vector<Segment> Segments;
  std::string ETag;
  bool SampleCheck = false;
  std::string LastMod;
  std::string ContentType;
  std::string Referer;
  std::string UserAgent;
  std::string HeadersEnc;
  std::shared_ptr<const HeaderMap> Headers;  // never written; rebuilt from HeadersEnc
  std::string User;
  std::string PassEnc;
  std::string Desc;
  std::string Title;
  std::string PageURL;
  std::int64_t Created = 0;
  std::int64_t LastTry = 0;
  std::int64_t Finished = 0;
  std::int64_t ActiveMs = 0;
  std::int64_t AvgSpeed = 0;
  std::int64_t LimitBps = 0;
  std::optional<model::Checksum> Checksum;
  std::string PartPath;
  bool Pending = false;
  std::int64_t RetryAt = 0;
  int Retries = 0;
  bool WasActive = false;
  bool QueueSkip = false;
  std::int64_t NotBefore = 0;
  bool OpenDone = false;
  // The connections fetch the file front to back, so its start can be
  // played while the rest comes (plain kinds only).
  bool Sequential = false;
  // The key of the download's local stream address: 32 hex characters from
  // the secure random source, made when the record is, never shown in the
  // list and gone with the record.
  std::string StreamKey;
  // Saved copy of the item's `replace`: a restart of a finished download
  // replaces its file even when the program is restarted before it ends.
  bool Replace = false;
  std::optional<HLSInfo> HLS;
  std::optional<YTInfo> YT;
  std::optional<TorrentInfo> BT;
  // A file being given a new path ("moveFrom" -> "moveTo"): the finished part
  // file its final name, or a move to another folder. Saved before the file
  // is touched and cleared once the record tells the outcome, so the next
  // start can settle a move that a crash cut short (see settleMove).
  std::string MoveFrom;
  std::string MoveTo;

  // Equality of everything that is stored (Headers compared by content).
  bool operator==(const Download& o) const;
};

// The record as an Add starts it: Size -1, status "paused", all else empty.
Download newDownloadTemplate();

// Merges runs of complete ranges: a complete range that starts where the
// previous complete range ends is folded into it.
std::vector<Segment> mergeCompleteSegments(std::vector<Segment> segs);

// JSON of one record, with the exact keys and "omitted when empty" rules.
// Defined in types.cpp; the json type stays out of this header.
std::string downloadToJson(const Download& d);
base::Result<Download> downloadFromJson(const std::string& text);

// One segment of the segment map shown by the detail view.
struct SegView {
  std::int64_t Start = 0;
  std::int64_t End = -1;
  std::int64_t Recv = 0;
  bool Busy = false;
  std::string State;  // "connecting", "receiving", "retry", "waiting", "done"
};

// One file of a download made of many (a torrent), as the detail shows it.
struct FileView {
  int Index = 0;          // its place in the download's own list
  std::string Path;       // inside the download's folder, "/" between elements
  std::int64_t Size = 0;
  std::int64_t Done = 0;
  bool Wanted = true;
};

// The peers of a run that shares what it fetched (a torrent).
struct SwarmView {
  bool Known = false;  // the run has peers to tell of
  int Peers = 0;       // connected
  int Seeds = 0;       // of them, those with every piece
  std::int64_t UpSpeed = 0;   // bytes per second sent
  std::int64_t Uploaded = 0;  // bytes sent in all runs
  bool Seeding = false;       // complete, and sending to others
  std::string Note;           // codes of what the user should know of its network (torrent::session::note)
};

}  // namespace vtl::model
