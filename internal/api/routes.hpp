// The server's own pieces shared by its source files: the route table, the
// shape of an endpoint, and the endpoints. Included by the api sources and
// their tests only (it brings in the JSON library).
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/api/server.hpp"
#include "internal/base/json.hpp"

namespace vtl::api {

using base::Json;

// What an endpoint returns: a value sent as JSON (null: {"ok": true}) or an
// error, mapped to a status by the wrapper.
using Reply = base::Result<Json>;

// One routed call.
struct Call {
  Server& s;
  const Request& req;
  Response& res;
  std::map<std::string, std::string> vars;  // the named parts of the path
  base::Ctx ctx;                            // ends when the request is abandoned
  std::optional<base::Result<std::string>> body;  // read once, on first use
  scopePtr scope;  // set when a dialog's token let the call in

  std::string var(const std::string& name) const;
};

using handlerFunc = Reply (*)(Call&);

struct Route {
  const char* method;   // "GET" also answers HEAD
  const char* pattern;  // named parts in braces: "/api/downloads/{id}"
  int level;
  const char* name;
  handlerFunc fn;
  const char* bodyType = "application/json";  // what a body must announce (Content-Type)
};

// Every routed JSON endpoint, in table order.
std::span<const Route> routeTable();
// The route for method and path with its named parts, or null (the request
// then falls through to the static files).
const Route* matchRoute(std::string_view method, std::string_view path, std::map<std::string, std::string>* vars);

// Decodes the request body into target. An empty body leaves target as it
// is; malformed JSON or a body past the cap gives 400 "invalid request: ...".
base::Error decode(Call& c, Json& target);
// decode into an object: an empty body or one that is not an object reads as {}.
base::Error bodyObject(Call& c, Json& out);
// 400 for a path holding a NUL byte: the system would see only the part
// before it, another path than the one checked.
base::Error refuseNulPath(std::string_view path);
// Whether a dialog of this scope may call the route with these parts.
bool dialogAllows(const windowScope& scope, const Route& r, const std::map<std::string, std::string>& vars);
// 403 for what the dialog's window may not do (with a dialog token).
base::Error notInThisWindow();

// Response writers.
void setCommonHeaders(Response& res);
// The CORS answer headers for an extension origin.
void setCORS(Response& res, const std::string& origin);
void writeJSON(Response& res, int status, const Json& value);
void writeErr(Response& res, int status, const std::string& msg);
void writeText(Response& res, int status, const std::string& text);
// The answer for an endpoint's outcome: an httpError's own status, 404 for
// an unknown download, 400 with the transfer error code when there is one,
// 400 for any other error; 200 with the value, or {"ok": true} for none.
void writeReply(Response& res, const Reply& out);
// JSON text with <, > and & escaped, as writeJSON sends it (no line end).
std::string encodeJSON(const Json& value);

// The endpoints.
struct handlers {
  // frame
  static Reply hPing(Call& c);
  static Reply hExchange(Call& c);

  // the interface's endpoints (handlers.cpp)
  static void touchClient(Call& c);
  static Reply hState(Call& c);
  static Reply hAbout(Call& c);
  static Reply hAdd(Call& c);
  static Reply hDetail(Call& c);
  static Reply hAction(Call& c);
  static Reply hBulk(Call& c);
  static Reply hStopAll(Call& c);
  static Reply hRemoveCompleted(Call& c);
  static Reply hGetSettings(Call& c);
  static Reply hPutSettings(Call& c);
  static Reply hLimit(Call& c);
  static Reply hQueue(Call& c);
  static Reply hStats(Call& c);

  // folders
  static Reply hFsList(Call& c);
  static Reply hFsMkdir(Call& c);
  static Reply hFsPick(Call& c);
  static Reply hFsPickCancel(Call& c);
  static Reply hCategoryDir(Call& c);

  // batches
  static Reply hBatchExpand(Call& c);
  static Reply hBatchAdd(Call& c);
  static Reply hBatchGet(Call& c);

  // app control and windows (appctl.cpp)
  static Reply hBrowsers(Call& c);
  static Reply hBrowserOpen(Call& c);
  static Reply hQuit(Call& c);
  static Reply hWindow(Call& c);
  static Reply hRemoveOther(Call& c);
  static Reply hShutdownCancel(Call& c);

  // the browser extension and pairing (ext.cpp)
  static Reply hExtHello(Call& c);
  static Reply hExtConfig(Call& c);
  static Reply hExtCapture(Call& c);
  static Reply hExtAdd(Call& c);
  static Reply hExtLinks(Call& c);
  static Reply hExtMedia(Call& c);
  static Reply hExtVideo(Call& c);
  static Reply hExtShow(Call& c);
  static Reply hPairDecide(Call& c);
  static Reply hPairRevoke(Call& c);
  // An outdated extension is in use (for the state answer).
  static bool extOutdated(Server& s);
  // The waiting pairing requests as the state answer lists them.
  static Json pairingJson(Server& s);
  // The answer to a download the extension added.
  static Reply afterExtAdd(Call& c, const std::string& id, bool noDialog);
  // Notes the version an extension origin reported; true when the user is
  // to be told (OldExtension is to run).
  static bool noteExtVersion(Server& s, const std::string& origin, const std::string& v, const std::string& was);

  // probing (probe.cpp)
  static Reply hProbe(Call& c);
  // a .torrent file the user picked or dropped (torrents.cpp)
  static Reply hTorrentFile(Call& c);
  // the helper tools (tools.cpp)
  static Reply hTools(Call& c);
  static Reply hToolInstall(Call& c);

  // hand-over from a second copy
  static Reply hInternalShow(Call& c);
  static Reply hInternalCode(Call& c);
  static Reply hInternalAdd(Call& c);
  static Reply hInternalQuit(Call& c);

  // the frame's own answers outside the table
  static Response wrap(Server& s, const Route& r, const Request& req, std::map<std::string, std::string> vars,
                       const base::Ctx& ctx);
  static Response preflight(Server& s, const Request& req);
  static Response serveStatic(Server& s, const Request& req);
  // A download's local stream address, "/stream/{id}/{key}..." (stream.cpp).
  static Response serveStream(Server& s, const Request& req, const base::Ctx& ctx);
  // Its absolute form for the detail answer.
  static std::string streamURL(Server& s, const std::string& id, const std::string& key);
};

// A completed download's file handed to the system's opener, and the folder
// that holds a download shown (the actions "open" and "reveal"; also the
// actions of the completion notification).
Reply openFile(manager::Manager& m, const std::string& id);
Reply revealFile(manager::Manager& m, const std::string& id);

}  // namespace vtl::api
