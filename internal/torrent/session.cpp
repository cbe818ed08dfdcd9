// The library's session and its torrents. Only this file and meta.cpp
// include the library's headers.
#include "internal/torrent/session.hpp"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "internal/model/srcerror.hpp"
#include "internal/net/net.hpp"

namespace vtl::torrent {

namespace lt = libtorrent;
using namespace std::chrono_literals;
using base::Error;
namespace code = model::code;
using model::SegView;

namespace {

// The library takes limits as int, so a value is held within 0 and INT_MAX: -5 becomes 0 and
// 3000000000 becomes 2147483647. The library reads a limit of 0 as no limit, so a negative value
// also means unlimited.
int clampInt(std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, 0, INT_MAX)); }

// Builds the smallest valid .torrent: a bencoded dictionary whose only key is "info". The info
// section is copied byte for byte, because the info hash is taken over those bytes and any
// re-encoding could change it. Trackers and other outer keys are not in the result.
std::string storedFormOf(const lt::torrent_info& ti) {
  auto info = ti.info_section();
  return "d4:info" + std::string(info.data(), static_cast<std::size_t>(info.size())) + "e";
}

// Both ends are included; the range is the one set aside for dynamic and private ports.
int randomPort() {
  std::random_device rd;
  return std::uniform_int_distribution<int>(49152, 65535)(rd);
}

}  // namespace

// Sorts a proxy into three outcomes. No proxy or SOCKS5 gives an empty plan, HTTP and SOCKS4 give
// a note that UDP features are off, and anything else gives a fatal refusal. An https proxy is
// thus refused by its scheme, and an address that does not parse as "proxy of this kind". apply()
// derives its own UDP switch from the scheme, so a scheme added here must be added there too.
proxyPlan planProxy(const netConfig& cfg) {
  proxyPlan p;
  if (cfg.proxyURL.empty()) return p;
  auto u = net::parseURL(cfg.proxyURL);
  std::string scheme = u ? u->Scheme : "";
  if (scheme == "socks5" || scheme == "socks5h") return p;
  if (scheme == "http" || scheme == "socks4" || scheme == "socks4a") {
    p.note = "the proxy carries TCP only: the DHT, uTP and local peer discovery are off while it is set";
    return p;
  }
  p.refusal = model::makeSrcErr({.Code = code::Proxy, .Msg = "torrents cannot go through a " + (scheme.empty() ? std::string("proxy of this kind") : scheme + ":// proxy") +
                       "; set a SOCKS5 or HTTP proxy, or none (Options, Proxy)",
      .Fatal = true});
  return p;
}

namespace {

class sessionImpl;

// One torrent as a run sees it. Calls from the run go to the library's handle, while the alert
// thread leaves its notices in the fields under mu_. The handle throws once its torrent is gone,
// so each call through it catches and falls back to an empty or unchanged result. mu_ is not held
// during handle calls.
class jobImpl final : public job {
 public:
  jobImpl(std::shared_ptr<lt::session> ses, lt::torrent_handle h) : ses_(std::move(ses)), h_(std::move(h)) {}

  jobStatus status() override {
    jobStatus out;
    lt::torrent_status st;
    try {
      st = h_.status();
    } catch (const std::exception&) {
      out.error = "the torrent is no longer in the session";
      return out;
    }
    out.hasMeta = st.has_metadata;
    out.checking = st.state == lt::torrent_status::checking_files || st.state == lt::torrent_status::checking_resume_data;
    // Finished means that every wanted piece is there, so skipped files do not hold it back. While
    // pieces are still being checked the answer is not yet known, hence the test on checking.
    out.finished = st.has_metadata && !out.checking && (st.is_finished || st.is_seeding);
    out.wantedDone = st.total_wanted_done;
    out.wanted = st.total_wanted;
    // Counts payload only, without protocol overhead, and starts from zero in each library
    // session.
    out.sentNow = st.total_payload_upload;
    out.upRate = st.upload_payload_rate;
    out.downRate = st.download_payload_rate;
    out.peers = st.num_peers;
    out.seeds = st.num_seeds;
    std::lock_guard lk(mu_);
    // The library's current error comes first. The one kept from an alert is used when the status
    // carries none, and its file flag still counts in both cases.
    if (st.errc) {
      out.error = st.errc.message();
      out.diskFull = st.errc == boost::system::errc::no_space_on_device;
      out.fileError = st.error_file != lt::torrent_status::error_file_none || fileError_;
    } else if (!error_.empty()) {
      out.error = error_;
      out.diskFull = diskFull_;
      out.fileError = fileError_;
    }
    return out;
  }

  // Empty until the metadata is known, which for a magnet link is after the swarm has sent it, and
  // also when the torrent is gone.
  std::string metadata() override {
    std::shared_ptr<const lt::torrent_info> ti;
    try {
      ti = h_.torrent_file();
    } catch (const std::exception&) {
      return {};
    }
    if (!ti || !ti->is_valid()) return {};
    return storedFormOf(*ti);
  }

  // Bytes held per file, in the order of the torrent's file list; empty when the torrent is gone,
  // so check the size before indexing.
  std::vector<std::int64_t> fileProgress() override {
    std::vector<std::int64_t> out;
    try {
      h_.file_progress(out);
    } catch (const std::exception&) {
    }
    return out;
  }

  // Folds the pieces into at most `buckets` spans of bytes. With 10 pieces of 1000 bytes, a total
  // of 9500 and 4 buckets, the spans hold pieces 0-1, 2-4, 5-6 and 7-9. The last runs from 7000 to
  // 9500, as the final piece is short; with one of its three pieces there, Recv is 7000 + 2500 * 1
  // / 3 = 7833.
  std::vector<SegView> pieceMap(int buckets) override {
    std::vector<SegView> out;
    std::shared_ptr<const lt::torrent_info> ti;
    lt::torrent_status st;
    std::vector<lt::partial_piece_info> queue;
    try {
      ti = h_.torrent_file();
      if (!ti || !ti->is_valid()) return out;
      // The piece bitfield is filled only when query_pieces is asked for.
      st = h_.status(lt::torrent_handle::query_pieces);
      queue = h_.get_download_queue();
    } catch (const std::exception&) {
      return out;
    }
    const int pieces = ti->num_pieces();
    const std::int64_t total = ti->total_size(), plen = ti->piece_length();
    if (pieces <= 0 || total <= 0) return out;
    std::vector<char> busy(static_cast<std::size_t>(pieces), 0);
    for (const auto& q : queue)
      if (static_cast<int>(q.piece_index) >= 0 && static_cast<int>(q.piece_index) < pieces)
        busy[static_cast<std::size_t>(static_cast<int>(q.piece_index))] = 1;
    // Never more buckets than pieces, so each bucket holds at least one piece.
    const int n = std::clamp(buckets, 1, pieces);
    for (int b = 0; b < n; ++b) {
      // The product is taken in 64 bits, since pieces times buckets can pass the range of int.
      // Each bucket's end is the next one's start, so no piece is lost or counted twice.
      int first = static_cast<int>(static_cast<std::int64_t>(pieces) * b / n);
      int last = static_cast<int>(static_cast<std::int64_t>(pieces) * (b + 1) / n);  // exclusive
      int have = 0;
      bool anyBusy = false;
      for (int p = first; p < last; ++p) {
        // The size test keeps the read in range when the bitfield is shorter than the piece count.
        if (p < st.pieces.size() && st.pieces.get_bit(lt::piece_index_t{p})) have++;
        anyBusy |= busy[static_cast<std::size_t>(p)] != 0;
      }
      SegView v;
      v.Start = first * plen;
      v.End = std::min<std::int64_t>(total, last * plen);
      v.Recv = v.Start + (v.End - v.Start) * have / std::max(1, last - first);
      v.Busy = anyBusy;
      // A full bucket is "done" even if one of its pieces is still in the download queue.
      v.State = have == last - first ? "done" : anyBusy ? "receiving" : "waiting";
      out.push_back(std::move(v));
    }
    return out;
  }

  // The list is built anew each time, so a file no longer in skip goes back to the default
  // priority. Indexes outside the file list are ignored.
  void setSkip(const std::vector<int>& skip, int files) override {
    std::vector<lt::download_priority_t> prio(static_cast<std::size_t>(std::max(0, files)), lt::default_priority);
    for (int i : skip)
      if (i >= 0 && i < files) prio[static_cast<std::size_t>(i)] = lt::dont_download;
    try {
      h_.prioritize_files(prio);
    } catch (const std::exception&) {
    }
  }

  void setLimits(std::int64_t down, std::int64_t up) override {
    try {
      h_.set_download_limit(clampInt(down));
      h_.set_upload_limit(clampInt(up));
    } catch (const std::exception&) {
    }
  }

  void setPaused(bool on) override {
    try {
      // An auto-managed torrent can be resumed or paused by the library's own queue, which would
      // undo the choice made here.
      h_.unset_flags(lt::torrent_flags::auto_managed);
      if (on) h_.pause();
      else {
        // A torrent added for its metadata only is in upload mode and would ask for no pieces
        // after resuming.
        h_.unset_flags(lt::torrent_flags::upload_mode);
        h_.resume();
      }
    } catch (const std::exception&) {
    }
  }

  void setSequential(bool on) override {
    try {
      if (on) h_.set_flags(lt::torrent_flags::sequential_download);
      else h_.unset_flags(lt::torrent_flags::sequential_download);
    } catch (const std::exception&) {
    }
  }

  // Reads and clears in one step, so each finished piece is reported once.
  int takeFinishedPieces() override {
    std::lock_guard lk(mu_);
    return std::exchange(pieces_, 0);
  }

  // Keeps at most one question on its way. The flag is set before the library is asked, because
  // the answer can arrive on the alert thread before this call returns.
  void requestResume() override {
    {
      std::lock_guard lk(mu_);
      if (resumeAsked_) return;
      resumeAsked_ = true;
    }
    try {
      // Flushing first has the library write its cached blocks out before it describes the pieces.
      h_.save_resume_data(lt::torrent_handle::flush_disk_cache);
    } catch (const std::exception&) {
      std::lock_guard lk(mu_);
      // No answer will come for a question that failed, so the flag is cleared to let the next one
      // through.
      resumeAsked_ = false;
    }
  }

  // Hands each answer out once; empty when none has come since the last take.
  std::string takeResume() override {
    std::lock_guard lk(mu_);
    return std::exchange(resume_, std::string());
  }

  // Asks and waits for the answer. The count is read before asking, so an answer that comes before
  // the wait begins still ends it. A failed save counts as an answer too; after that or a time-out
  // the result is whatever was not yet taken, possibly empty.
  std::string resumeNow(std::chrono::milliseconds wait) override {
    std::uint64_t seen;
    {
      std::lock_guard lk(mu_);
      seen = resumeAnswers_;
    }
    // A question already on its way gets this answer too.
    requestResume();
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, wait, [&] { return resumeAnswers_ != seen || removed_; });
    return std::exchange(resume_, std::string());
  }

  // Only notices after this call end the wait early, so the caller should look at the state on
  // each return and choose upTo as the longest delay it can bear.
  void waitEvent(const base::Ctx& ctx, std::chrono::milliseconds upTo) override {
    std::unique_lock lk(mu_);
    std::uint64_t seen = events_;
    ctx->waitOn(cv_, lk, upTo, [&] { return events_ != seen; });
  }

  // The files stay on disk, as no delete option is passed. The wait ends with the library's
  // removal notice or when the time is up.
  void remove(std::chrono::milliseconds wait) override {
    try {
      ses_->remove_torrent(h_);
    } catch (const std::exception&) {
      return;
    }
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, wait, [&] { return removed_; });
  }

  // ---- notices, from the session's alert thread ----

  void onPiece() { note([&] { pieces_++; }); }
  // Newer data replaces an answer nobody took. Data and count change under one lock, so
  // resumeNow() never wakes to a new count without its data.
  void onResume(std::string data) {
    note([&] {
      resume_ = std::move(data);
      resumeAsked_ = false;
      resumeAnswers_++;
    });
  }
  // Earlier data that was not taken is left in place.
  void onResumeFailed() {
    note([&] {
      resumeAsked_ = false;
      resumeAnswers_++;
    });
  }
  void onError(std::string text, bool disk, bool full) {
    note([&] {
      error_ = std::move(text);
      fileError_ = disk;
      diskFull_ = full;
    });
  }
  void onRemoved() { note([&] { removed_ = true; }); }
  void onAny() { note([] {}); }

  const lt::torrent_handle& handle() const { return h_; }

 private:
  // The change and the event count are made under one lock, so a waiter sees both or neither.
  // Waking comes after the unlock, so that the woken thread need not wait for mu_ again.
  template <class Fn>
  void note(Fn fn) {
    {
      std::lock_guard lk(mu_);
      fn();
      events_++;
    }
    cv_.notify_all();
  }

  // Keeps the library's session alive for as long as the job can use its handle.
  const std::shared_ptr<lt::session> ses_;
  const lt::torrent_handle h_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::uint64_t events_ = 0;
  int pieces_ = 0;
  bool resumeAsked_ = false;
  // Counts successes and failures alike; resumeNow() waits for it to change.
  std::uint64_t resumeAnswers_ = 0;
  std::string resume_;
  std::string error_;
  bool fileError_ = false, diskFull_ = false;
  bool removed_ = false;
};

// Owns the library's session and the thread that reads its alerts. Settings come in through
// configure(), torrents through add(), and alerts go back out to the jobs. mu_ guards the fields
// but is released before the library, a job or apply() is called.
class sessionImpl final : public session, public std::enable_shared_from_this<sessionImpl> {
 public:
  explicit sessionImpl(LogFunc log) : log_(std::move(log)) {}
  ~sessionImpl() override { close(); }

  bool start() {
    lt::settings_pack sp = baseSettings();
    try {
      ses_ = std::make_shared<lt::session>(lt::session_params(std::move(sp)));
    } catch (const std::exception& e) {
      log_(std::string("torrent session: ") + e.what());
      return false;
    }
    thread_ = std::thread([this] { alertLoop(); });
    return true;
  }

  // Equal settings are ignored after the first call. The port is chosen again only when the port
  // or proxy setting changes, so a new rate limit does not move a randomly chosen port.
  void configure(const netConfig& cfg) override {
    {
      std::lock_guard lk(mu_);
      if (configured_ && cfg == cfg_) return;
      bool portChanged = !configured_ || cfg.port != cfg_.port || cfg.proxyURL != cfg_.proxyURL;
      cfg_ = cfg;
      configured_ = true;
      if (portChanged) {
        port_ = cfg.port > 0 ? cfg.port : randomPort();
        portNote_.clear();
        listenTries_ = 0;
      }
    }
    // Outside the lock, since apply() takes mu_ itself.
    apply();
  }

  // Returns short keys, not text: "", "proxytcp", "port" or "proxytcp,port".
  std::string note() override {
    std::lock_guard lk(mu_);
    std::string n = planProxy(cfg_).note.empty() ? "" : "proxytcp";
    if (!portNote_.empty()) n += n.empty() ? "port" : ",port";
    return n;
  }

  Error proxyRefusal() override {
    std::lock_guard lk(mu_);
    return planProxy(cfg_).refusal;
  }

  // Builds the library's parameters in layers, where the later ones win: resume data, then the
  // magnet link, then the metadata, then this call's own path, flags and limits. File paths and
  // skips are applied only with metadata, since the file list is unknown before that.
  base::Result<std::shared_ptr<job>> add(const addParams& p) override {
    lt::add_torrent_params atp;
    lt::error_code ec;
    if (!p.resume.empty()) {
      atp = lt::read_resume_data(lt::span<char const>(p.resume.data(), static_cast<std::ptrdiff_t>(p.resume.size())), ec);
      if (ec) {
        log_("torrent resume data not used: " + ec.message());
        // Resume data that cannot be read is not fatal; the add goes on from fresh parameters.
        atp = lt::add_torrent_params();
        ec.clear();
      }
    }
    if (!p.magnet.empty()) {
      lt::add_torrent_params m = lt::parse_magnet_uri(lt::string_view(p.magnet.data(), p.magnet.size()), ec);
      if (ec) return model::makeSrcErr({.Code = code::URL, .Msg = "the magnet link names no torrent (" + ec.message() + ")", .Fatal = true});
      // Resume data may already name the same trackers, so only new ones are added.
      for (const auto& t : m.trackers)
        if (std::find(atp.trackers.begin(), atp.trackers.end(), t) == atp.trackers.end()) atp.trackers.push_back(t);
      atp.peers.insert(atp.peers.end(), m.peers.begin(), m.peers.end());
      // With metadata at hand, the hashes are taken from it further down.
      if (p.meta.empty()) {
        atp.info_hashes = m.info_hashes;
        atp.name = m.name;
      }
    }
    if (!p.meta.empty()) {
      try {
        lt::load_torrent_limits lim;
        // The size bound is set just above this data's own size, so the library's default bound
        // does not apply.
        lim.max_buffer_size = static_cast<int>(p.meta.size()) + 1;
        atp.ti = std::make_shared<lt::torrent_info>(
            lt::span<char const>(p.meta.data(), static_cast<std::ptrdiff_t>(p.meta.size())), lim, lt::from_span);
      } catch (const std::exception& e) {
        return model::makeSrcErr({.Code = code::Torrent, .Msg = std::string("not a valid .torrent file: ") + e.what(), .Fatal = true});
      }
      atp.info_hashes = atp.ti->info_hashes();
      const int files = atp.ti->num_files();
      // Renames and priorities kept in the resume data are dropped, so that p.paths and p.skip
      // alone decide. An empty path leaves the library's name for that file.
      atp.renamed_files.clear();
      for (int i = 0; i < files && i < static_cast<int>(p.paths.size()); ++i)
        if (!p.paths[static_cast<std::size_t>(i)].empty()) atp.renamed_files[lt::file_index_t{i}] = p.paths[static_cast<std::size_t>(i)];
      atp.file_priorities.assign(static_cast<std::size_t>(files), lt::default_priority);
      for (int i : p.skip)
        if (i >= 0 && i < files) atp.file_priorities[static_cast<std::size_t>(i)] = lt::dont_download;
    }
    atp.save_path = p.savePath;
    // These flags can come from the library's defaults or from the resume data; they are cleared
    // so that only p decides how the torrent starts.
    atp.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused | lt::torrent_flags::upload_mode |
                   lt::torrent_flags::seed_mode | lt::torrent_flags::sequential_download);
    // Without this flag the library would hand back the existing torrent, and two downloads would
    // drive the same one.
    atp.flags |= lt::torrent_flags::duplicate_is_error;
    if (p.paused) atp.flags |= lt::torrent_flags::paused;
    // Upload mode lets the metadata come in but asks for no pieces.
    if (p.metadataOnly) atp.flags |= lt::torrent_flags::upload_mode;
    {
      std::lock_guard lk(mu_);
      if (!cfg_.pex) atp.flags |= lt::torrent_flags::disable_pex;
      else atp.flags &= ~lt::torrent_flags::disable_pex;
    }
    atp.download_limit = clampInt(p.downLimit);
    atp.upload_limit = clampInt(p.upLimit);

    std::shared_ptr<lt::session> ses;
    {
      std::lock_guard lk(mu_);
      if (closed_) return Error::make("the program is shutting down");
      ses = ses_;
    }
    lt::torrent_handle h = ses->add_torrent(std::move(atp), ec);
    if (ec) {
      if (ec == lt::errors::duplicate_torrent)
        return model::makeSrcErr({.Code = code::Torrent, .Msg = "this torrent is already being downloaded or shared by another download of the list", .Fatal = true});
      return model::makeSrcErr({.Code = code::Torrent, .Msg = "the torrent cannot be added: " + ec.message(), .Fatal = true});
    }
    auto j = std::make_shared<jobImpl>(ses, h);
    std::lock_guard lk(mu_);
    jobs_[h] = j;
    return std::shared_ptr<job>(j);
  }

  // Can be called again without effect. Taking ses_ out under the lock makes add() refuse and
  // apply() return early. The alert thread is joined before the abort because it still uses the
  // session, so this must not run on that thread.
  void close() override {
    std::shared_ptr<lt::session> ses;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      ses = std::move(ses_);
    }
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (!ses) return;
    // The library says goodbye to trackers within their time-out (1 s).
    lt::session_proxy proxy;
    try {
      // abort() starts the shutdown without waiting for it; the proxy it returns lets the session
      // object go first.
      proxy = ses->abort();
    } catch (const std::exception&) {
    }
    ses.reset();
    // The jobs hold the session too; once the last goes, so does it.
  }

 private:
  lt::settings_pack baseSettings() {
    lt::settings_pack sp;
    // take() depends on these categories: piece progress for finished pieces, storage for resume
    // data, and status and error for the rest. Dropping one would silence its notices and leave
    // waiters to their time-outs.
    sp.set_int(lt::settings_pack::alert_mask, lt::alert_category::error | lt::alert_category::status |
                                                  lt::alert_category::storage | lt::alert_category::piece_progress);
    sp.set_str(lt::settings_pack::user_agent, std::string("Vantrel/") + VTL_VERSION);
    // Listening and the DHT start once the settings say how (configure).
    sp.set_str(lt::settings_pack::listen_interfaces, "");
    sp.set_bool(lt::settings_pack::enable_dht, false);
    sp.set_bool(lt::settings_pack::enable_lsd, false);
    sp.set_bool(lt::settings_pack::enable_upnp, false);
    sp.set_bool(lt::settings_pack::enable_natpmp, false);
    sp.set_int(lt::settings_pack::stop_tracker_timeout, 1);
    return sp;
  }

  // Turns the current settings into one library settings pack. It runs from configure() and, when
  // a port fails, from the alert thread, so it works on copies taken under the lock.
  void apply() {
    lt::settings_pack sp;
    netConfig c;
    int port;
    {
      std::lock_guard lk(mu_);
      c = cfg_;
      port = port_;
    }
    proxyPlan plan = planProxy(c);
    bool proxied = !c.proxyURL.empty() && !plan.refusal;
    bool udp = true;
    if (proxied) {
      auto u = net::parseURL(c.proxyURL);
      std::string scheme = u ? u->Scheme : "";
      bool socks5 = scheme == "socks5" || scheme == "socks5h";
      bool login = !c.proxyUser.empty();
      if (socks5) sp.set_int(lt::settings_pack::proxy_type, login ? lt::settings_pack::socks5_pw : lt::settings_pack::socks5);
      else if (scheme == "http") sp.set_int(lt::settings_pack::proxy_type, login ? lt::settings_pack::http_pw : lt::settings_pack::http);
      else sp.set_int(lt::settings_pack::proxy_type, lt::settings_pack::socks4);
      sp.set_str(lt::settings_pack::proxy_hostname, u ? u->Host : "");
      // An address without a port gets 1080 for SOCKS and 8080 for HTTP.
      sp.set_int(lt::settings_pack::proxy_port, u && u->Port > 0 ? u->Port : (socks5 || scheme == "socks4" || scheme == "socks4a" ? 1080 : 8080));
      sp.set_str(lt::settings_pack::proxy_username, c.proxyUser);
      sp.set_str(lt::settings_pack::proxy_password, c.proxyPass);
      sp.set_bool(lt::settings_pack::proxy_hostnames, true);
      sp.set_bool(lt::settings_pack::proxy_peer_connections, true);
      sp.set_bool(lt::settings_pack::proxy_tracker_connections, true);
      // Only SOCKS5 can relay UDP, which the DHT and uTP need.
      udp = socks5;
    } else {
      sp.set_int(lt::settings_pack::proxy_type, lt::settings_pack::none);
    }
    std::string p = std::to_string(port);
    sp.set_str(lt::settings_pack::listen_interfaces, "0.0.0.0:" + p + ",[::]:" + p);
    sp.set_bool(lt::settings_pack::enable_dht, c.dht && udp);
    // Local discovery and port mapping talk to the local network directly, not through a proxy, so
    // any proxy turns them off, SOCKS5 included.
    sp.set_bool(lt::settings_pack::enable_lsd, c.lsd && !proxied);
    sp.set_bool(lt::settings_pack::enable_upnp, c.upnp && !proxied);
    sp.set_bool(lt::settings_pack::enable_natpmp, c.upnp && !proxied);
    sp.set_bool(lt::settings_pack::enable_outgoing_utp, udp);
    sp.set_bool(lt::settings_pack::enable_incoming_utp, udp);
    // Any value other than "require" and "off" allows both encrypted and plain connections.
    int policy = c.encryption == "require" ? lt::settings_pack::pe_forced
                 : c.encryption == "off"   ? lt::settings_pack::pe_disabled
                                           : lt::settings_pack::pe_enabled;
    sp.set_int(lt::settings_pack::out_enc_policy, policy);
    sp.set_int(lt::settings_pack::in_enc_policy, policy);
    sp.set_int(lt::settings_pack::allowed_enc_level, lt::settings_pack::pe_both);
    sp.set_bool(lt::settings_pack::prefer_rc4, c.encryption != "off");
    sp.set_int(lt::settings_pack::download_rate_limit, clampInt(c.downRate));
    sp.set_int(lt::settings_pack::upload_rate_limit, clampInt(c.upRate));
    std::shared_ptr<lt::session> ses;
    std::vector<std::shared_ptr<jobImpl>> jobs;
    {
      std::lock_guard lk(mu_);
      ses = ses_;
      // Strong references are gathered under the lock, so the jobs stay alive while their handles
      // are used without it.
      for (auto& [h, w] : jobs_)
        if (auto j = w.lock()) jobs.push_back(j);
    }
    if (!ses) return;
    try {
      ses->apply_settings(std::move(sp));
      for (auto& j : jobs) {
        // add() sets this flag on new torrents; here the torrents already running follow the
        // setting.
        if (c.pex) j->handle().unset_flags(lt::torrent_flags::disable_pex);
        else j->handle().set_flags(lt::torrent_flags::disable_pex);
      }
    } catch (const std::exception& e) {
      log_(std::string("torrent settings: ") + e.what());
    }
  }

  // Returns null for a torrent without a living job and drops its stale entry. The strong
  // reference keeps the job alive while a notice is delivered.
  std::shared_ptr<jobImpl> jobOf(const lt::torrent_handle& h) {
    std::lock_guard lk(mu_);
    auto f = jobs_.find(h);
    if (f == jobs_.end()) return nullptr;
    auto j = f->second.lock();
    if (!j) jobs_.erase(f);
    return j;
  }

  void alertLoop() {
    std::vector<lt::alert*> alerts;
    while (!stop_) {
      std::shared_ptr<lt::session> ses;
      {
        std::lock_guard lk(mu_);
        ses = ses_;
      }
      if (!ses) return;
      // The time-out bounds how long close() waits for this thread to see stop_.
      ses->wait_for_alert(lt::milliseconds(250));
      // The alerts belong to the library and are valid only until the next pop, so take() copies
      // what it keeps.
      ses->pop_alerts(&alerts);
      for (lt::alert* a : alerts) take(a);
    }
  }

  void take(lt::alert* a) {
    if (auto* l = lt::alert_cast<lt::listen_failed_alert>(a)) {
      listenFailed(l->message());
      return;
    }
    if (auto* l = lt::alert_cast<lt::listen_succeeded_alert>(a)) {
      std::lock_guard lk(mu_);
      portNote_.clear();
      (void)l;
      return;
    }
    // alert_cast matches concrete alert types only; a base class needs dynamic_cast. Alerts that
    // belong to no torrent end here.
    auto* ta = dynamic_cast<lt::torrent_alert*>(a);
    if (!ta) return;
    auto j = jobOf(ta->handle);
    if (!j) return;
    if (auto* r = lt::alert_cast<lt::save_resume_data_alert>(a)) {
      std::vector<char> buf = lt::write_resume_data_buf(r->params);
      j->onResume(std::string(buf.begin(), buf.end()));
    } else if (lt::alert_cast<lt::save_resume_data_failed_alert>(a)) {
      j->onResumeFailed();
    } else if (lt::alert_cast<lt::piece_finished_alert>(a)) {
      j->onPiece();
    } else if (auto* f = lt::alert_cast<lt::file_error_alert>(a)) {
      j->onError(f->error.message() + " (" + f->filename() + ")", true, f->error == boost::system::errc::no_space_on_device);
    } else if (auto* e = lt::alert_cast<lt::torrent_error_alert>(a)) {
      j->onError(e->error.message(), false, e->error == boost::system::errc::no_space_on_device);
    } else if (lt::alert_cast<lt::torrent_removed_alert>(a)) {
      j->onRemoved();
      std::lock_guard lk(mu_);
      jobs_.erase(ta->handle);
    } else {
      // Other alerts, such as state changes, carry nothing to store but still wake waitEvent(), so
      // the run looks at the status again.
      j->onAny();
    }
  }

  // The port is taken (or not allowed): another random one, a few times,
  // when the user asked for none in particular; else the note says so.
  void listenFailed(const std::string& why) {
    bool retry = false;
    {
      std::lock_guard lk(mu_);
      // Five new random ports at most; the next failure is kept as the note. configure() resets
      // the count when it picks a port anew.
      if (cfg_.port == 0 && listenTries_ < 5) {
        listenTries_++;
        port_ = randomPort();
        retry = true;
      } else {
        portNote_ = "the listen port " + std::to_string(port_) + " could not be opened (" + why + ")";
      }
    }
    log_("torrent listen: " + why);
    if (retry) apply();
  }

  const LogFunc log_;
  std::mutex mu_;
  std::shared_ptr<lt::session> ses_;
  netConfig cfg_;
  bool configured_ = false;
  int port_ = 0;
  int listenTries_ = 0;
  std::string portNote_;
  bool closed_ = false;
  // Weak, so that the map does not keep a job alive after its run has let go of it.
  std::map<lt::torrent_handle, std::weak_ptr<jobImpl>> jobs_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

// A missing log function is replaced by one that does nothing, so log_ can be called without a
// test. Returns null when the library's session cannot be created.
std::shared_ptr<session> session::make(LogFunc log) {
  if (!log) log = [](const std::string&) {};
  auto s = std::make_shared<sessionImpl>(std::move(log));
  if (!s->start()) return nullptr;
  return s;
}

}  // namespace vtl::torrent
