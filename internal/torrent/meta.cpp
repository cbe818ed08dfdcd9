// The library's readers of .torrent files and magnet links. The library's
// headers stay in this folder's .cpp files.
#include "internal/torrent/meta.hpp"

#include <libtorrent/error_code.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_info.hpp>

#include <cctype>
#include <exception>

#include "internal/model/srcerror.hpp"

namespace vtl::torrent {

namespace lt = libtorrent;
using base::Error;
namespace code = model::code;
using model::makeSrcErr;

namespace {

// The library's parser refuses input beyond these bounds. The byte limit, 16 << 20 or 16,777,216,
// fits the int it is cast to, and 1 << 21 allows 2,097,152 pieces.
lt::load_torrent_limits limits() {
  lt::load_torrent_limits l;
  l.max_buffer_size = static_cast<int>(kMaxTorrentFile);
  l.max_pieces = 1 << 21;
  l.max_decode_depth = 64;
  l.max_decode_tokens = 3000000;
  return l;
}

Error notATorrent(const std::string& why) {
  return makeSrcErr({.Code = code::Torrent, .Msg = "not a valid .torrent file: " + why, .Fatal = true});
}

// Works on the raw bytes of a library digest of any length and gives two digits per byte, high
// half first: 0xAB becomes "ab".
template <class Digest>
std::string hexOf(const Digest& d) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < static_cast<std::size_t>(d.size()); ++i) {
    // Through unsigned char, since a plain char may be negative and would then index outside
    // digits.
    auto c = static_cast<unsigned char>(d.data()[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The v1 hash wins when a hybrid torrent has both. It gives 40 digits and the v2 one 64, the
// difference by which magnetFor() tells them apart.
std::string hexOf(const lt::info_hash_t& h) { return h.has_v1() ? hexOf(h.v1) : hexOf(h.v2); }

// This constructor of the library reports bad input by throwing, so both kinds of exception become
// a fatal error here and readTorrent() only has to test the result.
base::Result<std::shared_ptr<lt::torrent_info>> parse(std::string_view bytes) {
  if (bytes.size() > kMaxTorrentFile)
    return notATorrent("larger than " + std::to_string(kMaxTorrentFile >> 20) + " MiB");
  if (bytes.empty()) return notATorrent("the file is empty");
  try {
    return std::make_shared<lt::torrent_info>(lt::span<char const>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())),
                                              limits(), lt::from_span);
  } catch (const lt::system_error& e) {
    return notATorrent(e.code().message());
  } catch (const std::exception& e) {
    return notATorrent(e.what());
  }
}

}  // namespace

base::Result<metaInfo> readTorrent(std::string_view torrentFile) {
  auto ti = parse(torrentFile);
  if (!ti) return ti.error();
  const lt::torrent_info& t = **ti;
  metaInfo m;
  m.name = t.name();
  m.hash = hexOf(t.info_hashes());
  m.pieceLen = t.piece_length();
  m.pieces = t.num_pieces();
  const lt::file_storage& fs = t.files();
  // A single file may still sit inside a folder: one file with the path "a/b.txt" counts as multi,
  // one with the path "b.txt" does not.
  m.multi = fs.num_files() > 1 || fs.file_path(lt::file_index_t{0}).find('/') != std::string::npos;
  for (lt::file_index_t i : fs.file_range()) {
    metaFile f;
    f.path = fs.file_path(i);
    f.size = fs.file_size(i);
    f.pad = fs.pad_file_at(i);
    // Filler stays in the list, so indexes keep matching the library's own, but adds nothing to
    // the total.
    if (!f.pad) m.total += f.size;
    m.files.push_back(std::move(f));
  }
  if (m.files.empty()) return notATorrent("it lists no files");
  return m;
}

bool isMagnet(std::string_view url) {
  constexpr std::string_view scheme = "magnet:";
  if (url.size() < scheme.size()) return false;
  // tolower() is undefined for negative values, hence the cast for bytes above 127.
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}

base::Result<magnetLink> readMagnet(std::string_view url) {
  if (!isMagnet(url)) return makeSrcErr({.Code = code::URL, .Msg = "not a magnet link", .Fatal = true});
  lt::error_code ec;
  lt::add_torrent_params p = lt::parse_magnet_uri(lt::string_view(url.data(), url.size()), ec);
  if (ec) return makeSrcErr({.Code = code::URL, .Msg = "the magnet link names no torrent (" + ec.message() + ")", .Fatal = true});
  if (!p.info_hashes.has_v1() && !p.info_hashes.has_v2())
    return makeSrcErr({.Code = code::URL, .Msg = "the magnet link names no torrent", .Fatal = true});
  return magnetLink{hexOf(p.info_hashes), p.name};
}

// A hash of 40 digits goes out as btih. Any other length is taken as v2 and gets the multihash
// prefix 1220, which stands for SHA-256 and 32 bytes.
std::string magnetFor(const metaInfo& m) {
  // The hash is hex: only the name needs escaping.
  std::string out = (m.hash.size() == 40 ? "magnet:?xt=urn:btih:" : "magnet:?xt=urn:btmh:1220") + m.hash;
  if (!m.name.empty()) {
    out += "&dn=";
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : m.name) {
      // Escaping goes byte by byte, so a space becomes %20 and a two-byte UTF-8 letter becomes two
      // escapes.
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
      else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
  }
  return out;
}

}  // namespace vtl::torrent
