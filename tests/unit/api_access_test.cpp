// The local server's frame without sockets: who may call what (one table),
// the body rules, the answer conventions, static files and window codes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/api/routes.hpp"
#include "internal/manager/manager.hpp"
#include "internal/model/srcerror.hpp"
#include "support/api_env.hpp"
#include "support/process.hpp"

using namespace vtl;
using namespace vtl::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The origin that the Matrix test pairs first. The token issued for it is the extToken credential,
// so rows that send this origin with that token pass level 1.
constexpr const char* kExtOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";
// An extension origin that gets no token in these tests. It shows what an extension may do
// unpaired: it may call the ping route and read the answer, but it cannot use a token issued to
// kExtOrigin.
constexpr const char* kOtherExt = "moz-extension://0f1e2d3c-aaaa-bbbb-cccc-123456789abc";
// Same scheme as kExtOrigin and an id of the same length, so a check that compared less than the
// whole origin would let it use the other extension's token.
constexpr const char* kChromeOther = "chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba";
// Paired and then revoked in the Matrix test, which leaves a token that was once issued but must
// no longer open anything.
constexpr const char* kRevokedExt = "chrome-extension://aaaabbbbccccddddaaaabbbbccccdddd";

// The last argument turns exceptions off: a body that is not JSON gives a discarded value, for
// which is_object() is false, instead of ending the test with a throw.
json bodyOf(const api::Response& r) { return json::parse(r.body, nullptr, false); }
// Gives "" when the body is not an object or has no string "error". A missing message and an empty
// one therefore look alike to the caller.
std::string errorOf(const api::Response& r) {
  auto j = bodyOf(r);
  return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
}

// Credentials a case may carry.
enum class Cred { none, uiToken, wrongToken, extToken, revokedToken, secret, wrongSecret, uiTokenAsSecret };

// One row of the access table. The loop in the Matrix test turns it into a request, with no body,
// and compares the answer with status and error.
struct AccessCase {
  std::string name;
  std::string method, path;
  std::string host;    // "" none; "$" is replaced by the bound port
  // An absent header and an empty one are different cases. With the interface token, GET /api/fs
  // passes without Origin (200) but is refused when Origin is present and empty (403).
  std::optional<std::string> origin;  // nullopt: no Origin header; "$" replaced by the port
  Cred cred;
  int status;
  std::string error;  // expected "error" of a refusal ("" for a pass)
};

// The length must match exactly, so a shortened or padded value fails as well as one with
// capitals. An empty string passes when n is 0.
bool isLowerHex(const std::string& s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The pattern with every "{name}" part filled in.
std::string fillPattern(std::string p) {
  // The loop condition sets i before it is used. Each turn replaces one "{...}", braces included:
  // for "{id}" that is 4 characters, which become "x1". The replacement holds no brace, so the
  // loop ends.
  for (size_t i; (i = p.find('{')) != std::string::npos;) p.replace(i, p.find('}', i) - i + 1, "x1");
  return p;
}

std::string withPort(std::string s, int port) {
  for (size_t i; (i = s.find('$')) != std::string::npos;) s.replace(i, 1, std::to_string(port));
  return s;
}

}  // namespace

// Runs each row through Handle and checks three things together: the status and message, the
// protective headers that refusals must carry too, and whether the origin is allowed to read the
// answer.
TEST(ApiAccess, Matrix) {
  ApiEnv env;
  ASSERT_TRUE(env.s);
  const int port = env.s->Port();
  const std::string ui = env.m->UIToken();
  // The token belongs to kExtOrigin. Rows that send it with another origin expect 401, while
  // sending it with no Origin at all is accepted on level 1.
  const std::string ext = consentToken(*env.m, kExtOrigin, "VTL test");
  ASSERT_EQ(ui.size(), 64u);
  ASSERT_EQ(ext.size(), 64u);
  // The token has to be taken before the revocation below, so that the revoked rows send a value
  // that was really issued and not merely an unknown one.
  const std::string revoked = consentToken(*env.m, kRevokedExt, "VTL old");
  ASSERT_FALSE(env.m->ExtRevoke(kRevokedExt));

  // The one Host form most rows share, so that a row about origins or tokens is not refused
  // earlier for its host.
  const std::string own = "127.0.0.1:$";
  // Shorthand for "send no Origin header", which is not the same as the empty string in that
  // column.
  const auto none = std::nullopt;
  // Some level 2 endpoints are not wired yet and answer 501 "not available
  // yet" once the checks are passed: 501 here means "let in".
  const AccessCase cases[] = {
      // host forms
      {"host ip", "GET", "/api/ping", own, none, Cred::none, 200, ""},
      {"host localhost", "GET", "/api/ping", "localhost:$", none, Cred::none, 200, ""},
      {"host upper case", "GET", "/api/ping", "LOCALHOST:$", none, Cred::none, 200, ""},
      {"host without port", "GET", "/api/ping", "127.0.0.1", none, Cred::none, 403, "bad host"},
      {"host other port", "GET", "/api/ping", "127.0.0.1:1", none, Cred::none, 403, "bad host"},
      {"host ipv6", "GET", "/api/ping", "[::1]:$", none, Cred::none, 403, "bad host"},
      {"host other name", "GET", "/api/ping", "evil.example:$", none, Cred::none, 403, "bad host"},
      {"host rebinding", "GET", "/api/state", "127.0.0.1.evil.example:$", none, Cred::uiToken, 403, "bad host"},
      {"host missing", "GET", "/api/ping", "", none, Cred::none, 403, "bad host"},
      {"host bad before token", "GET", "/api/fs", "127.0.0.1", none, Cred::uiToken, 403, "bad host"},
      // origins
      {"own origin ip", "GET", "/api/fs", own, "http://127.0.0.1:$", Cred::uiToken, 200, ""},
      {"own origin localhost", "GET", "/api/fs", own, "http://localhost:$", Cred::uiToken, 200, ""},
      {"own origin upper case is foreign", "GET", "/api/fs", own, "http://LOCALHOST:$", Cred::uiToken, 403,
       "origin not allowed"},
      {"web page with token", "GET", "/api/state", own, "http://evil.example", Cred::uiToken, 403,
       "origin not allowed"},
      {"web page ping", "GET", "/api/ping", own, "https://evil.example", Cred::none, 403, "origin not allowed"},
      {"web page exchange", "POST", "/api/auth/exchange", own, "http://evil.example", Cred::none, 403,
       "origin not allowed"},
      {"web page level 1 with token", "POST", "/api/ext/add", own, "http://evil.example", Cred::uiToken, 403,
       "origin not allowed"},
      {"web page mkdir with token", "POST", "/api/fs/mkdir", own, "http://evil.example", Cred::uiToken, 403,
       "origin not allowed"},
      {"other local port", "GET", "/api/fs", own, "http://127.0.0.1:1", Cred::uiToken, 403, "origin not allowed"},
      {"null origin", "GET", "/api/fs", own, "null", Cred::uiToken, 403, "origin not allowed"},
      {"empty origin", "GET", "/api/fs", own, "", Cred::uiToken, 403, "origin not allowed"},
      {"extension on level 0", "GET", "/api/ping", own, kExtOrigin, Cred::none, 200, ""},
      {"extension on level 2 with ui token", "GET", "/api/fs", own, kExtOrigin, Cred::uiToken, 403,
       "origin not allowed"},
      {"extension on level 3 with secret", "POST", "/api/internal/code", own, kExtOrigin, Cred::secret, 403,
       "origin not allowed"},
      // level 1
      {"level 1 no credential", "GET", "/api/ext/config", own, kExtOrigin, Cred::none, 401, "unauthorized"},
      {"level 1 wrong token", "GET", "/api/ext/config", own, kExtOrigin, Cred::wrongToken, 401, "unauthorized"},
      {"level 1 own token", "GET", "/api/ext/config", own, kExtOrigin, Cred::extToken, 200, ""},
      {"level 1 token of another origin", "GET", "/api/ext/config", own, kOtherExt, Cred::extToken, 401,
       "unauthorized"},
      {"level 1 token of another chrome extension", "POST", "/api/ext/add", own, kChromeOther, Cred::extToken, 401,
       "unauthorized"},
      {"level 1 token without origin", "POST", "/api/ext/media", own, none, Cred::extToken, 200, ""},
      {"level 1 token from own page", "POST", "/api/ext/capture", own, "http://127.0.0.1:$", Cred::extToken, 401,
       "unauthorized"},
      {"level 1 ui token", "POST", "/api/ext/links", own, none, Cred::uiToken, 400,
       "no downloadable links on this page"},
      {"level 1 ui token from extension", "POST", "/api/ext/media", own, kOtherExt, Cred::uiToken, 200, ""},
      {"level 1 secret is no token", "POST", "/api/ext/show", own, none, Cred::secret, 401, "unauthorized"},
      {"level 1 revoked token", "GET", "/api/ext/config", own, kRevokedExt, Cred::revokedToken, 401, "unauthorized"},
      {"level 1 revoked token without origin", "POST", "/api/ext/video", own, none, Cred::revokedToken, 401,
       "unauthorized"},
      {"level 1 web page with extension token", "POST", "/api/ext/capture", own, "https://evil.example",
       Cred::extToken, 403, "origin not allowed"},
      {"level 1 web page config", "GET", "/api/ext/config", own, "http://evil.example", Cred::uiToken, 403,
       "origin not allowed"},
      {"level 1 web page links", "POST", "/api/ext/links", own, "http://evil.example", Cred::extToken, 403,
       "origin not allowed"},
      {"level 1 web page media", "POST", "/api/ext/media", own, "http://evil.example", Cred::uiToken, 403,
       "origin not allowed"},
      {"level 1 web page video", "POST", "/api/ext/video", own, "null", Cred::extToken, 403, "origin not allowed"},
      {"level 1 web page show", "POST", "/api/ext/show", own, "http://127.0.0.1:1", Cred::uiToken, 403,
       "origin not allowed"},
      // pairing: only extension origins say hello; only the interface decides
      {"hello from a web page", "POST", "/api/ext/hello", own, "http://evil.example", Cred::none, 403,
       "origin not allowed"},
      {"hello without origin", "POST", "/api/ext/hello", own, none, Cred::uiToken, 403,
       "only browser extensions can pair"},
      {"hello from the interface page", "POST", "/api/ext/hello", own, "http://127.0.0.1:$", Cred::uiToken, 403,
       "only browser extensions can pair"},
      // Its Origin header alone gets nothing: anyone on the machine can send it.
      {"hello from a paired extension without a proof", "POST", "/api/ext/hello", own, kExtOrigin, Cred::none, 401,
       "pairing needs the secret of the extension folder, or a key for the user to allow"},
      {"pairing decision by an extension", "POST", "/api/pairing", own, kExtOrigin, Cred::extToken, 403,
       "origin not allowed"},
      {"pairing decision with extension token", "POST", "/api/pairing", own, none, Cred::extToken, 401,
       "unauthorized"},
      {"pairing decision by the interface", "POST", "/api/pairing", own, none, Cred::uiToken, 409,
       "this pairing question was already answered"},
      {"revoke by an extension", "POST", "/api/pairing/revoke", own, kExtOrigin, Cred::uiToken, 403,
       "origin not allowed"},
      {"revoke by the interface", "POST", "/api/pairing/revoke", own, "http://localhost:$", Cred::uiToken, 200, ""},
      // level 2
      {"level 2 no credential", "GET", "/api/fs", own, none, Cred::none, 401, "unauthorized"},
      {"level 2 wrong token", "GET", "/api/fs", own, none, Cred::wrongToken, 401, "unauthorized"},
      {"level 2 extension token", "GET", "/api/fs", own, none, Cred::extToken, 401, "unauthorized"},
      {"level 2 right token", "GET", "/api/fs", own, none, Cred::uiToken, 200, ""},
      {"level 2 right token from own page", "GET", "/api/fs", own, "http://localhost:$", Cred::uiToken, 200, ""},
      {"level 2 tools", "GET", "/api/tools", own, none, Cred::uiToken, 200, ""},
      {"level 2 not wired refuses first", "GET", "/api/state", own, none, Cred::wrongToken, 401, "unauthorized"},
      // level 3
      {"level 3 no credential", "POST", "/api/internal/code", own, none, Cred::none, 401, "unauthorized"},
      {"level 3 wrong secret", "POST", "/api/internal/code", own, none, Cred::wrongSecret, 401, "unauthorized"},
      {"level 3 ui token", "POST", "/api/internal/code", own, none, Cred::uiToken, 401, "unauthorized"},
      {"level 3 ui token in secret header", "POST", "/api/internal/code", own, none, Cred::uiTokenAsSecret, 401,
       "unauthorized"},
      {"level 3 right secret", "POST", "/api/internal/code", own, none, Cred::secret, 200, ""},
      {"level 3 secret with own origin", "POST", "/api/internal/code", own, "http://127.0.0.1:$", Cred::secret,
       401, "unauthorized"},
      {"level 3 secret with empty origin", "POST", "/api/internal/code", own, "", Cred::secret, 403,
       "origin not allowed"},
      {"level 3 secret with web origin", "POST", "/api/internal/quit", own, "http://evil.example", Cred::secret,
       403, "origin not allowed"},
  };

  // The rows run in order against one server and one manager, so a new row that changes pairing or
  // other state can affect the rows after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::Request r;
    r.method = c.method;
    r.path = c.path;
    // An empty host means the header is left out altogether; that row expects the same "bad host"
    // refusal as a wrong name.
    if (!c.host.empty()) r.headers.emplace("Host", withPort(c.host, port));
    // Absent and empty origins both end up as "" here, so the code below asks c.origin, not this
    // string, whether a header was sent.
    std::string origin = c.origin ? withPort(*c.origin, port) : "";
    if (c.origin) r.headers.emplace("Origin", origin);
    switch (c.cred) {
      case Cred::none: break;
      case Cred::uiToken: r.headers.emplace("X-VTL-Token", ui); break;
      // As long as a real token (64 characters), so the refusal has to come from comparing the
      // contents and not just the length.
      case Cred::wrongToken: r.headers.emplace("X-VTL-Token", std::string(64, 'a')); break;
      case Cred::extToken: r.headers.emplace("X-VTL-Token", ext); break;
      case Cred::revokedToken: r.headers.emplace("X-VTL-Token", revoked); break;
      case Cred::secret: r.headers.emplace("X-VTL-Instance", env.s->Secret()); break;
      // Has the 48 characters of a real secret, so that its length alone does not give it away.
      case Cred::wrongSecret: r.headers.emplace("X-VTL-Instance", std::string(48, '0')); break;
      // A valid interface token under the header of the instance secret: knowing one credential
      // must not open the level of the other.
      case Cred::uiTokenAsSecret: r.headers.emplace("X-VTL-Instance", ui); break;
    }
    auto res = env.s->Handle(r);
    EXPECT_EQ(res.status, c.status) << res.body;
    // Rows that pass leave the message empty and skip this check. Some rows get through the access
    // checks and are then refused by the handler, such as the 409 for a pairing question already
    // answered; their message is checked as well.
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(res), c.error) << res.body;
    }
    // From here on the headers are checked for each row whatever its status, so an early refusal
    // that skips the common headers fails the test.
    EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(res.header("Cross-Origin-Resource-Policy"), "same-origin");
    EXPECT_EQ(res.header("Cross-Origin-Opener-Policy"), "same-origin");
    // Only an accepted extension origin is told it may read the answer.
    bool cors = c.origin && api::isExtensionOrigin(origin) && c.status != 403;
    // A 401 still names the extension origin, which lets the extension read why it was refused; a
    // 403 does not. For example, kExtOrigin without a token on /api/ext/config gets the header,
    // but on /api/fs with the interface token it does not.
    EXPECT_EQ(res.header("Access-Control-Allow-Origin"), cors ? origin : "");
    // A refused request never sees a secret.
    if (c.status >= 400) {
      EXPECT_EQ(res.body.find(ui), std::string::npos);
      EXPECT_EQ(res.body.find(env.s->Secret()), std::string::npos);
    }
  }
}

// The extension here is not paired: on an open route its origin alone is enough to be allowed to
// read the answer.
TEST(ApiAccess, AcceptedExtensionOriginGetsCorsHeaders) {
  ApiEnv env;
  ASSERT_TRUE(env.s);
  auto r = env.req("GET", "/api/ping");
  r.headers.emplace("Origin", kOtherExt);
  auto res = env.s->Handle(r);
  ASSERT_EQ(res.status, 200);
  // The caller's own origin is sent back, not a "*" that would also let web pages read the answer.
  EXPECT_EQ(res.header("Access-Control-Allow-Origin"), kOtherExt);
  EXPECT_EQ(res.header("Access-Control-Allow-Headers"), "Content-Type, X-VTL-Token");
  EXPECT_EQ(res.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(res.header("Access-Control-Max-Age"), "600");
  // The answer differs by origin, so a cache has to keep the answers for different origins apart.
  EXPECT_EQ(res.header("Vary"), "Origin");
  // Compared as a whole object: any field added to the ping answer, which needs no credential, has
  // to be added here too.
  EXPECT_EQ(bodyOf(res), (json{{"app", "vtl"}, {"name", "Vantrel"}, {"version", "1.0.3"}}));
}

// Walks the route table itself, so a new route is covered without a new row here: its pattern must
// lead back to its own entry, and it must refuse a caller without credentials unless it is open.
TEST(ApiAccess, EveryTableRouteIsReachableAndGuarded) {
  ApiEnv env;
  ASSERT_TRUE(env.s);
  for (const auto& rt : api::routeTable()) {
    SCOPED_TRACE(std::string(rt.method) + " " + rt.pattern);
    std::string path = fillPattern(rt.pattern);
    std::map<std::string, std::string> vars;
    // Compares addresses, not contents. If an earlier pattern caught the filled-in path, a
    // different entry would come back and the test would fail.
    ASSERT_EQ(api::matchRoute(rt.method, path, &vars), &rt);
    // Open routes answer without credentials, so the 401 expected below does not apply to them.
    if (rt.level == api::levelOpen) continue;
    // Without credentials every guarded route refuses, wired or not.
    auto res = env.s->Handle(env.req(rt.method, path));
    EXPECT_EQ(res.status, 401);
  }
  // A deliberate tripwire: adding or removing a route has to change this number as well.
  EXPECT_EQ(api::routeTable().size(), 47u);
  std::map<std::string, std::string> vars;
  // The two variable parts of the path come back by name: "abc123" as id and "pause" as action.
  auto* r = api::matchRoute("POST", "/api/downloads/abc123/pause", &vars);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->name, "hAction");
  EXPECT_EQ(vars["id"], "abc123");
  EXPECT_EQ(vars["action"], "pause");
  // HEAD is answered by the GET route. A null map is allowed when the caller does not need the
  // path variables.
  EXPECT_STREQ(api::matchRoute("HEAD", "/api/ping", nullptr)->name, "hPing");
  EXPECT_STREQ(api::matchRoute("POST", "/api/fs/pick/cancel", nullptr)->name, "hFsPickCancel");
  // The path exists for GET, but a match needs the method as well, so the result is null and not
  // the GET entry.
  EXPECT_EQ(api::matchRoute("POST", "/api/state", nullptr), nullptr);
  // An empty path part does not count as a value: neither a doubled slash nor a trailing one finds
  // a route.
  EXPECT_EQ(api::matchRoute("GET", "/api/downloads//x", nullptr), nullptr);
  EXPECT_EQ(api::matchRoute("GET", "/api/batch/", nullptr), nullptr);
}

TEST(ApiAccess, TokenCompare) {
  EXPECT_TRUE(api::tokenEqual("abc", "abc"));
  // Two empty strings are not equal on purpose: a missing token must not match a token that was
  // never set.
  EXPECT_FALSE(api::tokenEqual("", ""));
  EXPECT_FALSE(api::tokenEqual("abd", "abc"));
  // A common beginning is not enough, whichever of the two strings is the longer one.
  EXPECT_FALSE(api::tokenEqual("abc", "abcd"));
  EXPECT_FALSE(api::tokenEqual("abcd", "abc"));
}

// Zero or a negative number means "no fixed port" and gives five neighbouring ports in order. A
// fixed port gives a list of one, so there is nothing to fall back to.
TEST(ApiAccess, PortsToTry) {
  EXPECT_EQ(api::portsToTry(0), (std::vector<int>{28640, 28641, 28642, 28643, 28644}));
  EXPECT_EQ(api::portsToTry(-3), api::portsToTry(0));
  EXPECT_EQ(api::portsToTry(31000), (std::vector<int>{31000}));
}

// The server in env holds the port for the first half of the test, so a second server that asks
// for exactly that port must fail and name it in the message.
TEST(ApiAccess, FixedPortTakenFailsWithoutTryingOthers) {
  ApiEnv env;
  ASSERT_TRUE(env.s);
  api::Options o;
  o.Manager = env.m;
  o.Port = env.s->Port();
  auto second = api::Server::New(o);
  ASSERT_FALSE(second);
  // rfind with position 0 can match only at the start, so this checks the beginning of the
  // message; what follows it depends on the system.
  EXPECT_EQ(second.error().message().rfind("no free port for the local server: ", 0), 0u)
      << second.error().message();
  EXPECT_NE(second.error().message().find(std::to_string(o.Port)), std::string::npos);
  // Closing gives the port back, also when the server never served.
  env.s->Close();
  // Same options as the attempt that failed. The only difference is the Close above, so success
  // here shows that the port was given back.
  auto third = api::Server::New(o);
  EXPECT_TRUE(third) << (third ? "" : third.error().message());
}

// ---------------------------------------------------------------- body rules

TEST(ApiBody, ContentTypeAndLimits) {
  ApiEnv env;
  ASSERT_TRUE(env.s);
  const std::string ui = env.m->UIToken();
  // The two big bodies are spaces followed by "{}", which is valid JSON, so only their size can
  // matter: kMaxBody - 2 spaces make exactly kMaxBody bytes and pass, one space more makes
  // kMaxBody + 1 and is refused.
  struct Case {
    std::string name, contentType, body;
    // Separates "no Content-Length header" from "a length of 0". In both cases there is no body,
    // and a wrong or missing content type is then not held against the request.
    bool sendLength;
    int status;
    std::string errorPrefix;
  } cases[] = {
      {"json", "application/json", R"({"text":"see http://a.example/x"})", true, 200, ""},
      {"json with charset", "application/json; charset=utf-8", R"({"text":""})", true, 200, ""},
      {"plain text body", "text/plain", R"({"text":""})", true, 415, "JSON expected"},
      {"form body", "application/x-www-form-urlencoded", "text=x", true, 415, "JSON expected"},
      {"no type with body", "", R"({})", true, 415, "JSON expected"},
      {"no body no type", "", "", false, 200, ""},
      {"zero length plain text", "text/plain", "", true, 200, ""},
      {"malformed json", "application/json", "{\"text\":", true, 400, "invalid request: "},
      {"body at 8 MiB", "application/json", std::string(api::kMaxBody - 2, ' ') + "{}", true, 200, ""},
      {"body over 8 MiB", "application/json", std::string(api::kMaxBody - 1, ' ') + "{}", true, 400,
       "invalid request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = env.req("POST", "/api/batch/expand");
    // The right token on each row, so that a refusal comes from the body rules and not from the
    // access checks.
    r.headers.emplace("X-VTL-Token", ui);
    if (!c.contentType.empty()) r.headers.emplace("Content-Type", c.contentType);
    if (c.sendLength) r.headers.emplace("Content-Length", std::to_string(c.body.size()));
    r.body = c.body;
    auto res = env.s->Handle(r);
    // Shortened, because an answer could be large and would flood the test output.
    EXPECT_EQ(res.status, c.status) << res.body.substr(0, 200);
    if (!c.errorPrefix.empty()) {
      EXPECT_EQ(errorOf(res).rfind(c.errorPrefix, 0), 0u) << errorOf(res);
    }
    if (c.status == 200) {
      // Holds for an empty body and for "{}" too: the caller gets a list, possibly empty, and not
      // a missing field.
      EXPECT_TRUE(bodyOf(res)["urls"].is_array());
    }
  }
}

TEST(ApiBody, BodyReaderIsCappedAndUsedOnce) {
  ApiEnv env;
  ASSERT_TRUE(env.s);
  auto r = env.jsonReq("POST", "/api/batch/expand", "", env.m->UIToken());
  // The length header must go before the request is marked as chunked; the server then cannot know
  // the size beforehand and has to rely on the cap it gives the reader.
  r.headers.erase("Content-Length");
  r.headers.emplace("Transfer-Encoding", "chunked");
  int calls = 0;
  size_t capSeen = 0;
  // Stands in for the connection. It counts its calls, because a body read from a socket cannot be
  // read a second time, and notes the cap it was given.
  r.readBody = [&](size_t cap) -> vtl::base::Result<std::string> {
    ++calls;
    capSeen = cap;
    return std::string(R"({"pattern":"f[1-2]"})");
  };
  auto res = env.s->Handle(r);
  EXPECT_EQ(res.status, 200);
  // r.body was left empty, so these two addresses can come only from the reader's pattern:
  // "f[1-2]" gives f1 and f2.
  EXPECT_EQ(bodyOf(res)["urls"], (json{"f1", "f2"}));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(capSeen, api::kMaxBody);
}

// ---------------------------------------------------------------- answers

TEST(ApiAnswers, OutcomeMapping) {
  // Adds context around an error, as a caller would. The mapping must look through it: the wrapped
  // 410 still answers 410 with "gone", without the added words.
  auto wrapped = [](const vtl::base::Error& e) { return vtl::base::Error::wrap("while doing it", e); };
  struct Case {
    std::string name;
    // A reply is either an error or a JSON value. An empty JSON value counts as success with
    // nothing to say and is written as {"ok": true}.
    api::Reply reply;
    int status;
    json body;
  } cases[] = {
      {"http error", api::newHTTPError(409, "busy"), 409, {{"error", "busy"}}},
      {"wrapped http error", wrapped(api::newHTTPError(410, "gone")), 410, {{"error", "gone"}}},
      {"not found", wrapped(manager::ErrNotFound), 404, {{"error", "not found"}}},
      {"transfer error", model::errRefused(403), 400,
       {{"error", model::errRefused(403).message()}, {"code", model::ErrorCode(model::errRefused(403))}}},
      {"plain error", vtl::base::Error::make("no such category"), 400, {{"error", "no such category"}}},
      {"nothing", api::Json(), 200, {{"ok", true}}},
      {"value", api::Json{{"a", 1}}, 200, {{"a", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::Response res;
    api::writeReply(res, c.reply);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(bodyOf(res), c.body);
    EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
    // Keeps the answers out of caches; they change with the program's state and one of them
    // carries the interface token.
    EXPECT_EQ(res.header("Cache-Control"), "no-store");
    EXPECT_EQ(res.body.back(), '\n');
  }
  // The transfer error row takes its expected code from the same function, so an empty code would
  // match itself there. This line rules that out.
  EXPECT_FALSE(model::ErrorCode(model::errRefused(403)).empty());
}

TEST(ApiAnswers, HtmlCharactersAreEscapedInJson) {
  api::Response res;
  api::writeJSON(res, 200, api::Json{{"t", "<script>&</script>"}});
  EXPECT_EQ(res.body, "{\"t\":\"\\u003cscript\\u003e\\u0026\\u003c/script\\u003e\"}\n");
  EXPECT_EQ(bodyOf(res)["t"], "<script>&</script>");
}

// ---------------------------------------------------------------- static files

namespace {
// At namespace scope because the server gets a span, which does not own the files. The names are
// chosen for the type lookup: an extension in capitals, one with no known type and a file with no
// extension.
const vtl::base::EmbeddedFile kFiles[] = {
    {"index.html", "<!doctype html><title>x</title>"},
    {"app.js", "console.log(1)"},
    {"css/site.CSS", "body{}"},
    {"icon.svg", "<svg/>"},
    {"logo.png", "PNG"},
    {"favicon.ico", "ICO"},
    {"i18n/vi.json", "{}"},
    {"font.woff2", "W2"},
    {"notes.txt", "hi"},
    {"app.webmanifest", "{}"},
    {"data.bin", "BIN"},
    {"README", "no extension"},
};
}  // namespace

TEST(ApiStatic, FilesTypesAndRefusals) {
  ApiEnv env([](api::Options& o) { o.WebFS = std::span<const vtl::base::EmbeddedFile>(kFiles); });
  ASSERT_TRUE(env.s);
  const std::string notFound = "404 page not found\n";
  const std::string text = "text/plain; charset=utf-8", js = "text/javascript; charset=utf-8";
  const std::string jsonType = "application/json; charset=utf-8";
  // The refusals differ by path and method. An unknown path under /api/ gets a JSON 404, any other
  // gets a plain text one, and a POST to the known /api/state gets 405.
  struct Case {
    std::string method, path;
    int status;
    std::string type;  // expected Content-Type
    std::string body;
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "<!doctype html><title>x</title>"},
      {"GET", "/index.html", 200, "text/html; charset=utf-8", "<!doctype html><title>x</title>"},
      {"GET", "/app.js", 200, js, "console.log(1)"},
      {"GET", "/css/site.CSS", 200, "text/css; charset=utf-8", "body{}"},
      {"GET", "/icon.svg", 200, "image/svg+xml", "<svg/>"},
      {"GET", "/logo.png", 200, "image/png", "PNG"},
      {"GET", "/favicon.ico", 200, "image/x-icon", "ICO"},
      {"GET", "/i18n/vi.json", 200, jsonType, "{}"},
      {"GET", "/font.woff2", 200, "font/woff2", "W2"},
      {"GET", "/notes.txt", 200, text, "hi"},
      {"GET", "/app.webmanifest", 200, "application/manifest+json", "{}"},
      {"GET", "/data.bin", 200, "application/octet-stream", "BIN"},
      {"GET", "/README", 200, "application/octet-stream", "no extension"},
      {"HEAD", "/app.js", 200, js, "console.log(1)"},
      // dot segments and doubled slashes stay inside the tree
      {"GET", "//app.js", 200, js, "console.log(1)"},
      {"GET", "/./css/../app.js", 200, js, "console.log(1)"},
      {"GET", "/../app.js", 200, js, "console.log(1)"},
      {"GET", "/../config.json", 404, text, notFound},
      {"GET", "/../../../../etc/passwd", 404, text, notFound},
      {"GET", "/css", 404, text, notFound},
      {"GET", "/css/", 404, text, notFound},
      {"GET", "/nope.html", 404, text, notFound},
      {"GET", "/api/nope", 404, jsonType, "{\"error\":\"not found\"}\n"},
      {"GET", "/api/fs/mkdir", 404, jsonType, "{\"error\":\"not found\"}\n"},
      {"POST", "/api/state", 405, text, "method not allowed\n"},
      {"DELETE", "/", 405, text, "method not allowed\n"},
      {"PUT", "/index.html", 405, text, "method not allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto res = env.s->Handle(env.req(c.method, c.path));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.header("Content-Type"), c.type);
    // HEAD expects the same body as GET at this level, so that its Content-Length is the one GET
    // would send.
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.header("X-Frame-Options"), "DENY");
    // The content policy belongs to served files only; the frame header above it is expected on
    // refusals as well.
    if (c.status == 200) {
      EXPECT_EQ(res.header("Content-Security-Policy"), api::kStaticCSP);
      EXPECT_EQ(res.header("Cache-Control"), "no-cache");
      EXPECT_EQ(res.header("Content-Length"), std::to_string(c.body.size()));
    } else {
      // header() gives "" for a header that is not there, so this says that a refusal carries no
      // policy.
      EXPECT_EQ(res.header("Content-Security-Policy"), "");
    }
  }
  // The loop compares the header with the constant, which would also hold after the constant
  // changed. Spelling the policy out makes any loosening of it a visible change in this test.
  EXPECT_EQ(std::string(api::kStaticCSP),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
            "connect-src 'self'; media-src 'self' blob:; manifest-src 'self'; base-uri 'none'; form-action 'none'; "
            "frame-ancestors 'none'");

  // A bad host is refused for static files too.
  auto r = env.req("GET", "/index.html");
  // The good Host has to be removed first, or it would still be among the headers after the
  // emplace.
  r.headers.erase("Host");
  r.headers.emplace("Host", "localhost");
  auto res = env.s->Handle(r);
  EXPECT_EQ(res.status, 403);
  // Outside /api/ the refusal is plain text, not the JSON object that the Matrix test expects.
  EXPECT_EQ(res.body, "bad host\n");
}

TEST(ApiStatic, NoFileTreeAndTheBuiltInInterface) {
  // No file tree was given, so even the start page is missing, and the server has to cope with an
  // empty span.
  ApiEnv none;
  ASSERT_TRUE(none.s);
  EXPECT_EQ(none.s->Handle(none.req("GET", "/")).status, 404);

  ApiEnv web([](api::Options& o) { o.WebFS = vtl::base::webFiles(); });
  ASSERT_TRUE(web.s);
  auto res = web.s->Handle(web.req("GET", "/"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
}

// A browser sends this question before the real request and without the token. Capture therefore
// answers 204 here although the real call needs a token; routes that are not for extensions refuse
// already at this point.
TEST(ApiStatic, Preflight) {
  ApiEnv env;
  ASSERT_TRUE(env.s);
  struct Case {
    std::string path, origin;
    bool goodHost;
    int status;
  } cases[] = {
      {"/api/ext/capture", kExtOrigin, true, 204},
      {"/api/ping", kOtherExt, true, 204},
      {"/api/state", kExtOrigin, true, 403},
      {"/api/internal/quit", kExtOrigin, true, 403},
      {"/", kExtOrigin, true, 403},
      {"/api/ext/capture", "http://evil.example", true, 403},
      {"/api/ext/capture", "", true, 403},
      {"/api/ext/capture", kExtOrigin, false, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.origin);
    auto r = env.req("OPTIONS", c.path);
    if (!c.goodHost) {
      // Clears the good Host before Origin is added below; the other way round, the origin would
      // be lost and the row would test two faults at once.
      r.headers.clear();
      r.headers.emplace("Host", "evil.example");
    }
    if (!c.origin.empty()) r.headers.emplace("Origin", c.origin);
    auto res = env.s->Handle(r);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, "");
    // A refusal names no origin, so the browser does not go on to send the real request.
    EXPECT_EQ(res.header("Access-Control-Allow-Origin"), c.status == 204 ? c.origin : "");
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
  }
}

// The cleaned path starts with one slash and has no trailing one, except the root itself. ".."
// takes away the part before it and stops at the root: "/a/./b/../c" gives "/a/c" and "/../.."
// gives "/". A name that merely contains dots, such as "..a", is kept.
TEST(ApiStatic, CleanPathAndQueryEscape) {
  struct {
    const char* in;
    const char* out;
  } paths[] = {{"", "/"}, {"/", "/"}, {"a", "/a"}, {"/a/./b/../c", "/a/c"}, {"/../..", "/"},
               {"//a//b/", "/a/b"}, {"/a/..", "/"}, {"/..a/b..", "/..a/b.."}};
  for (auto& p : paths) EXPECT_EQ(api::cleanPath(p.in), p.out) << p.in;
  // The slash is escaped too, so a whole route fits into one value of an address.
  EXPECT_EQ(api::queryEscape("dlg/add/0123abc"), "dlg%2Fadd%2F0123abc");
  // A space becomes "+", not "%20", so a reader of the value has to turn "+" back into a space.
  EXPECT_EQ(api::queryEscape("a b&c=d~_.-"), "a+b%26c%3Dd~_.-");
}

// ---------------------------------------------------------------- window codes

namespace {
// A clock the test moves by hand, so that expiry takes no real time. The lock lets the server read
// it from another thread while the test moves it.
struct FakeClock {
  std::mutex mu;
  std::chrono::system_clock::time_point t = std::chrono::system_clock::now();
  std::chrono::system_clock::time_point now() {
    std::lock_guard lk(mu);
    return t;
  }
  // A negative step moves the clock back, which the tests use to tell a removed code from one that
  // is merely too old.
  void advance(std::chrono::seconds d) {
    std::lock_guard lk(mu);
    t += d;
  }
};

// Takes what stands between "#c=" and "&r=" in a window address. It gives "" when a mark is
// missing, the marks are in the wrong order or the code is not lower-case hex.
std::string codeOf(const std::string& url) {
  auto at = url.find("#c=");
  auto end = url.find("&r=");
  if (at == std::string::npos || end == std::string::npos || end < at) return "";
  std::string code = url.substr(at + 3, end - at - 3);
  // Passing the code's own length leaves only the characters to be checked; the callers check for
  // 32 themselves.
  return isLowerHex(code, code.size()) ? code : "";
}
}  // namespace

TEST(ApiWindows, CodesWorkOnceAndExpire) {
  auto clock = std::make_shared<FakeClock>();
  // The clock is captured by value as a shared pointer, so it lives as long as the server may ask
  // for the time.
  ApiEnv env([clock](api::Options& o) {
    o.Clock = [clock] { return clock->now(); };
    // The wait before a refused exchange is answered, set short to keep the test quick; it is
    // measured further down.
    o.ExchangeDelay = 40ms;
  });
  ASSERT_TRUE(env.s);
  const std::string ui = env.m->UIToken();

  std::string url = env.s->WindowURL("dlg/add/0123456789ab");
  std::string code = codeOf(url);
  ASSERT_EQ(code.size(), 32u) << url;
  // The code stands after "#", a part that browsers do not send to a server. The slashes of the
  // route are escaped.
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(env.s->Port()) + "/#c=" + code + "&r=dlg%2Fadd%2F0123456789ab");
  EXPECT_EQ(url.find(ui), std::string::npos);  // the token never travels in an address

  // Sends no token, since a page that asks for one has none yet: the code is the only credential.
  auto exchange = [&](const std::string& c, const std::string& origin = "") {
    auto r = env.jsonReq("POST", "/api/auth/exchange", json{{"code", c}}.dump(), "");
    if (!origin.empty()) r.headers.emplace("Origin", origin);
    return env.s->Handle(r);
  };

  // A page of the interface itself exchanges it.
  auto first = exchange(code, env.ownOrigin());
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(bodyOf(first)["token"], ui);

  // Taken just before the second try, so the time measured below covers the refused exchange
  // alone.
  auto t0 = std::chrono::steady_clock::now();
  auto again = exchange(code);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(errorOf(again), "the code is not valid any more");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 40ms);

  // Fresh up to 120 s, refused after.
  std::string fresh = env.s->NewCode();
  clock->advance(120s);
  // Exactly 120 s is still in time; the limit itself belongs to the valid range, and 121 s below
  // does not.
  EXPECT_EQ(exchange(fresh).status, 200);
  std::string stale = env.s->NewCode();
  clock->advance(121s);
  EXPECT_EQ(exchange(stale).status, 401);
  // A refused code is gone, even with the clock moved back.
  clock->advance(-121s);
  // With the clock back, the code would be 0 s old and valid again if it were still stored. The
  // 401 shows that the refused try removed it.
  EXPECT_EQ(exchange(stale).status, 401);

  // Unknown and empty codes, an extension origin.
  EXPECT_EQ(exchange("0123").status, 401);
  EXPECT_EQ(exchange("").status, 401);
  std::string c2 = env.s->NewCode();
  // The origin is checked before the code is looked up, which is why the same code still works in
  // the last line.
  auto fromExt = exchange(c2, kExtOrigin);
  EXPECT_EQ(fromExt.status, 403);
  EXPECT_EQ(errorOf(fromExt), "origin not allowed");
  EXPECT_EQ(exchange(c2).status, 200) << "a refused origin does not use up the code";
}

TEST(ApiWindows, OldCodesArePurgedWhenNewOnesAreMade) {
  auto clock = std::make_shared<FakeClock>();
  ApiEnv env([clock](api::Options& o) { o.Clock = [clock] { return clock->now(); }; });
  ASSERT_TRUE(env.s);
  std::string old = env.s->NewCode();
  clock->advance(121s);
  env.s->NewCode();  // purges the old one
  // Without this step the old code would be refused for its age, and the test would pass even if
  // nothing had been purged.
  clock->advance(-121s);
  auto r = env.jsonReq("POST", "/api/auth/exchange", json{{"code", old}}.dump(), "");
  EXPECT_EQ(env.s->Handle(r).status, 401);
}

TEST(ApiWindows, InternalCodeAndShow) {
  // Declared before env, because the callback refers to both variables and they have to outlive
  // the server.
  std::vector<std::string> opened;
  std::mutex mu;
  ApiEnv env([&](api::Options& o) {
    o.OpenWindow = [&](const std::string& url, int w, int h) {
      std::lock_guard lk(mu);
      // Keeps only the route and the size, since the code in the address is random. The 3 skips
      // "&r=", so the route stays in its escaped form.
      opened.push_back(url.substr(url.find("&r=") + 3) + " " + std::to_string(w) + "x" + std::to_string(h));
      return vtl::base::Error();
    };
  });
  ASSERT_TRUE(env.s);
  // Calls as a second start of the program does: the instance secret, no token and no Origin
  // header, which level 3 would refuse.
  auto internal = [&](const std::string& path, const json& body) {
    auto r = env.jsonReq("POST", path, body.dump(), "");
    r.headers.emplace("X-VTL-Instance", env.s->Secret());
    return env.s->Handle(r);
  };
  auto code = internal("/api/internal/code", json{{"route", "main"}});
  ASSERT_EQ(code.status, 200);
  EXPECT_EQ(codeOf(bodyOf(code)["url"].get<std::string>()).size(), 32u);
  // Without a route the main window is meant; the same holds for the show route below.
  auto emptyRoute = internal("/api/internal/code", json::object());
  EXPECT_NE(bodyOf(emptyRoute)["url"].get<std::string>().find("&r=main"), std::string::npos);

  EXPECT_EQ(internal("/api/internal/show", json{{"route", "main"}}).status, 200);
  EXPECT_EQ(internal("/api/internal/show", json::object()).status, 200);
  EXPECT_EQ(internal("/api/internal/show", json{{"route", "dlg/done/0123456789ab"}}).status, 200);
  // Read right after the answers without waiting, so the windows have to be opened, in this order,
  // before Handle returns. The size depends on the route.
  EXPECT_EQ(opened,
            (std::vector<std::string>{"main 1180x720", "main 1180x720", "dlg%2Fdone%2F0123456789ab 620x420"}));

  // An address of nothing but spaces counts as empty and is refused before anything is added.
  auto blank = internal("/api/internal/add", json{{"url", "   "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(errorOf(blank), "empty address");
}

TEST(ApiWindows, NoWindowsOpensNothing) {
  int calls = 0;
  ApiEnv env([&](api::Options& o) {
    // The flag has to win over a callback that is present; with no callback set, the test would
    // prove nothing.
    o.NoWindows = true;
    o.OpenWindow = [&](const std::string&, int, int) {
      ++calls;
      return vtl::base::Error();
    };
  });
  ASSERT_TRUE(env.s);
  env.s->ShowMain();
  env.s->OpenWindow("dlg/add/x", 620, 430);
  EXPECT_EQ(calls, 0);
}

TEST(ApiWindows, InternalQuitAnswersFirst) {
  // Atomic because the quit callback may run on another thread than the test.
  std::atomic<int> quits{0};
  ApiEnv env([&](api::Options& o) { o.Quit = [&] { ++quits; }; });
  ASSERT_TRUE(env.s);
  auto r = env.jsonReq("POST", "/api/internal/quit", "{}", "");
  r.headers.emplace("X-VTL-Instance", env.s->Secret());
  auto res = env.s->Handle(r);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(bodyOf(res), (json{{"ok", true}}));
  // The callback may run after Handle has returned, so the test waits for it. Quitting first could
  // end the program before the caller has its answer.
  EXPECT_TRUE(eventually([&] { return quits.load() == 1; }, 5s));
}

TEST(ApiWindows, SecretAndCodesAreRandomHex) {
  ApiEnv a, b;
  ASSERT_TRUE(a.s && b.s);
  EXPECT_TRUE(isLowerHex(a.s->Secret(), 48)) << a.s->Secret();
  // Each server makes its own secret, so one read from an earlier or another copy does not open
  // this one.
  EXPECT_NE(a.s->Secret(), b.s->Secret());
  EXPECT_NE(a.s->NewCode(), a.s->NewCode());
  EXPECT_EQ(a.s->BaseURL(), "http://127.0.0.1:" + std::to_string(a.s->Port()));
}
