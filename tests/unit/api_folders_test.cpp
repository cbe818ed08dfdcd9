// Folder listing, creation and the system folder dialog through the server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/api/folders.hpp"
#include "internal/plat/pick.hpp"
#include "support/api_env.hpp"
#include "support/plat_env.hpp"
#include "support/process.hpp"

using namespace vtl;
using namespace vtl::test;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Keeps the listing's own order, so comparing the result with a literal vector checks the sort as
// well as the contents.
std::vector<std::string> names(const std::vector<api::fsEntry>& l) {
  std::vector<std::string> out;
  for (auto& e : l) out.push_back(e.Name);
  return out;
}

void mkdirs(const std::string& p) { fs::create_directories(p); }

// A picker command: a script that prints or fails as told.
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
  // Tests that pass the same name again in one TempDir count on the new body taking the old one's
  // place.
  std::string path = dir.file(name);
  spit(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace

TEST(ApiFolders, ListingRules) {
  TempDir t;
  std::string root = t.path();
  mkdirs(root + "/b");
  mkdirs(root + "/a");
  mkdirs(root + "/.hidden");
  // Must be missing from the result below, although the dot folder above is listed: a leading "$"
  // hides a folder, a leading dot does not.
  mkdirs(root + "/$recycle");
  spit(root + "/file.txt", "x");
  // A link to a folder is listed under the link's own name; the link to a file on the next line is
  // left out like the file itself.
  fs::create_directory_symlink(root + "/a", root + "/link-to-dir");
  fs::create_symlink(root + "/file.txt", root + "/link-to-file");

  auto l = api::listDir(root, "");
  EXPECT_EQ(l.Path, root);
  EXPECT_EQ(l.Parent, fs::path(root).parent_path().string());
  EXPECT_EQ(l.Sep, "/");
  EXPECT_EQ(l.Error, "");
  // The folders were made with "b" before "a", so this order has to come from sorting by name.
  // Index 1 below is therefore "a", after ".hidden".
  EXPECT_EQ(names(l.Entries), (std::vector<std::string>{".hidden", "a", "b", "link-to-dir"}));
  EXPECT_EQ(l.Entries[1].Path, root + "/a");

  // A file lists its folder; a missing path its nearest existing ancestor.
  EXPECT_EQ(api::listDir(root + "/file.txt", "").Path, root);
  EXPECT_EQ(api::listDir(root + "/a/missing/deeper", "").Path, root + "/a");
  // Outer blanks are trimmed and ".." is resolved, so "/b/../a/" under the root comes back as "/a"
  // with no trailing slash.
  EXPECT_EQ(api::listDir("  " + root + "/b/../a/  ", "").Path, root + "/a");
  // The root has no parent; an empty path means the default folder.
  auto top = api::listDir("/", "");
  EXPECT_EQ(top.Path, "/");
  EXPECT_EQ(top.Parent, "");
  EXPECT_EQ(api::listDir("", root + "/b").Path, root + "/b");
  // A relative path is refused, with the quick places still there.
  auto rel = api::listDir("some/where", "");
  EXPECT_EQ(rel.Path, "");
  EXPECT_EQ(rel.Error, "not an absolute path");
  EXPECT_TRUE(rel.Entries.empty());
  EXPECT_FALSE(rel.Roots.empty());
  EXPECT_EQ(rel.Roots.back().Name, "/");
}

TEST(ApiFolders, ListingStopsAt3000AndReportsUnreadableFolders) {
  TempDir t;
  // The names run from d10000 to d13004. All have five digits, so sorting them as text gives
  // numeric order.
  for (int i = 0; i < 3005; ++i) fs::create_directory(t.file("d" + std::to_string(10000 + i)));
  auto l = api::listDir(t.path(), "");
  ASSERT_EQ(l.Entries.size(), api::kMaxFsEntries);
  // With 3000 of 3005 kept, the last is 10000 + 2999 = 12999. This holds just when the names are
  // sorted before the cut, since a directory is read in no fixed order.
  EXPECT_EQ(l.Entries.back().Name, "d12999");

  // Root ignores permission bits, so the folder would be readable and no error would appear.
  if (::geteuid() != 0) {
    mkdirs(t.file("closed/inner"));
    ::chmod(t.file("closed").c_str(), 0);
    // A folder that exists but cannot be read keeps its own path and reports an error; it does not
    // fall back to its parent as a missing path does. The inner folder makes an empty entry list
    // mean "not read" and not "nothing there".
    auto c = api::listDir(t.file("closed"), "");
    EXPECT_EQ(c.Path, t.file("closed"));
    EXPECT_FALSE(c.Error.empty());
    EXPECT_TRUE(c.Entries.empty());
    ::chmod(t.file("closed").c_str(), 0755);
  }
}

TEST(ApiFolders, QuickPlaces) {
  TempDir t;
  std::string home = t.file("home");
  mkdirs(home + "/Downloads");
  mkdirs(home + "/Documents");
  mkdirs(home + "/Music");
  mkdirs(t.file("elsewhere/Saved"));
  // The two folders passed first lead the list, then come the ones found under home, then home
  // itself and the root. Each is named after the last part of its path, which is why the second
  // shows as "Saved".
  auto roots = api::fsRootsFrom(home + "/Downloads", t.file("elsewhere/Saved"), home);
  EXPECT_EQ(names(roots), (std::vector<std::string>{"Downloads", "Saved", "Documents", "Music", "home", "/"}));
  // The default folder is not listed twice, and missing places are left out.
  auto same = api::fsRootsFrom(home + "/Downloads", home + "/Downloads", t.file("nohome"));
  EXPECT_EQ(names(same), (std::vector<std::string>{"Downloads", "/"}));
}

TEST(ApiFolders, ExistingDir) {
  TempDir t;
  mkdirs(t.file("x"));
  // Climbs from z through y to x, the first one that exists.
  EXPECT_EQ(api::existingDir(t.file("x/y/z")), t.file("x"));
  EXPECT_EQ(api::existingDir(t.file("x")), t.file("x"));
  // Relative and empty paths give an empty string and are not resolved against the working
  // directory.
  EXPECT_EQ(api::existingDir("relative"), "");
  EXPECT_EQ(api::existingDir(""), "");
}

TEST(ApiFolders, Endpoints) {
  ApiEnv env;
  ASSERT_TRUE(env.s);
  const std::string ui = env.m->UIToken();
  TempDir t;

  auto list = env.req("GET", "/api/fs");
  list.headers.emplace("X-VTL-Token", ui);
  list.query.emplace("path", t.path());
  auto res = env.s->Handle(list);
  ASSERT_EQ(res.status, 200);
  auto j = json::parse(res.body);
  EXPECT_EQ(j["path"], t.path());
  EXPECT_TRUE(j["entries"].is_array());
  EXPECT_TRUE(j["entries"].empty());
  EXPECT_TRUE(j["roots"].is_array());
  // On success the key is absent, not present with an empty string.
  EXPECT_FALSE(j.contains("error"));

  auto mkdir = [&](const json& body) {
    return env.s->Handle(env.jsonReq("POST", "/api/fs/mkdir", body.dump(), ui));
  };
  // The name is trimmed and its slash becomes an underscore, so " a/b " makes the single folder
  // "a_b" and cannot add a level of its own.
  res = mkdir({{"path", t.path()}, {"name", " a/b "}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(fs::is_directory(t.file("a_b")));
  EXPECT_FALSE(fs::exists(t.file("a")));
  EXPECT_EQ(json::parse(res.body)["path"], t.file("a_b"));
  struct stat st{};
  ASSERT_EQ(::stat(t.file("a_b").c_str(), &st), 0);
  // The mask can be read just by setting it, so umask returns the one in force when the folder was
  // made. With 022 the expected mode is 0755, with 077 it is 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~static_cast<unsigned>(::umask(022)));

  res = mkdir({{"path", t.path() + "/new/parents"}, {"name", "leaf"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(fs::is_directory(t.file("new/parents/leaf")));

  // An empty path, a relative path and a blank name are all turned down with the same message,
  // before the file system gets a say.
  for (const json& bad : {json{{"path", ""}, {"name", "x"}}, json{{"path", "rel"}, {"name", "x"}},
                          json{{"path", t.path()}, {"name", "   "}}}) {
    res = mkdir(bad);
    EXPECT_EQ(res.status, 400) << bad.dump();
    EXPECT_EQ(json::parse(res.body)["error"], "invalid folder");
  }
  // Here the input is well formed but the parent is a plain file, so creation itself fails and the
  // message has a different prefix.
  spit(t.file("plainfile"), "x");
  res = mkdir({{"path", t.file("plainfile")}, {"name", "sub"}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(json::parse(res.body)["error"].get<std::string>().rfind("cannot create the folder: ", 0), 0u);

  // A category's folder goes through the settings.
  res = env.s->Handle(env.jsonReq("POST", "/api/categories/dir", json{{"id", "nope"}, {"dir", t.path()}}.dump(), ui));
  EXPECT_EQ(res.status, 400);
  auto cats = env.m->settings()->Categories;
  ASSERT_FALSE(cats.empty());
  res = env.s->Handle(
      env.jsonReq("POST", "/api/categories/dir", json{{"id", cats[0].ID}, {"dir", t.path()}}.dump(), ui));
  ASSERT_EQ(res.status, 200) << res.body;
  auto cj = json::parse(res.body);
  EXPECT_TRUE(cj["settings"].is_object());
  EXPECT_EQ(cj["rev"], env.m->SettingsRev());
  // Read afresh, because cats is a copy taken before the change.
  EXPECT_EQ(env.m->settings()->Categories[0].Dir, t.path());
}

TEST(ApiFolders, PickerCommand) {
  TempDir t;
  mkdirs(t.file("chosen dir"));
  auto ctx = base::Context::background();
  // An empty error means the case should succeed, and want is then compared.
  struct Case {
    std::string name, body;
    std::string want;   // chosen folder, or
    std::string error;  // the error's message
  } cases[] = {
      {"prints", "echo \"$1/chosen dir\"", t.file("chosen dir"), ""},
      {"two lines", "printf '  /first  \\n/second\\n'", "/first", ""},
      {"cancelled", "exit 1", "", "no folder was chosen"},
      {"empty line", "echo", "", "no folder was chosen"},
      {"other failure", "exit 2", "", "exited with status 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script gets the starting folder as $1. Of its output the first line counts, trimmed: "
    // /first  " gives "/first", even though no such folder was made. Status 1 and a blank answer
    // both mean nothing was chosen, while status 2 is reported as a failure.
    auto got = plat::pickFolderWith(ctx, script(t, "pick", c.body), t.path());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    }
  }
  // The starting folder is one argument, never shell text.
  std::string marker = t.file("ran");
  // If a shell parsed this argument, the part after the semicolon would create the marker file.
  auto odd = plat::pickFolderWith(ctx, script(t, "echoarg", "printf '%s\\n' \"$1\""), "/x; touch " + marker);
  ASSERT_TRUE(odd);
  EXPECT_EQ(*odd, "/x; touch " + marker);
  EXPECT_FALSE(fs::exists(marker));

  ScopedEnv e;
  // A blank command counts as having no dialog at all and gives its own error, distinct from a
  // cancelled choice.
  e.set("VTL_PICKER_CMD", "   ");
  auto none = plat::PickFolder(ctx, "/", "t", "b");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(plat::ErrNoFolderDialog));
}

TEST(ApiFolders, PickEndpointOneAtATimeAndCancel) {
  TempDir t;
  ScopedEnv e;
  // A dialog that stays open until it is killed.
  std::string started = t.file("started");
  // The touch tells the test that the dialog is running. The exec puts sleep in the shell's place,
  // so killing that process leaves no sleeping child behind.
  e.set("VTL_PICKER_CMD", script(t, "slow", "touch '" + started + "'; exec sleep 30"));
  ApiEnv env;
  ASSERT_TRUE(env.s);
  const std::string ui = env.m->UIToken();
  auto pick = [&] { return env.s->Handle(env.jsonReq("POST", "/api/fs/pick", json{{"path", t.path()}}.dump(), ui)); };

  // The request blocks until the dialog ends, so it needs its own thread; a deferred launch would
  // not start before get().
  auto first = std::async(std::launch::async, pick);
  // Without this wait the second request could arrive first and open the dialog itself.
  ASSERT_TRUE(eventually([&] { return exists(started); }, 10s));
  auto second = pick();
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(json::parse(second.body)["error"], "a folder dialog is already open");

  auto cancel = env.s->Handle(env.jsonReq("POST", "/api/fs/pick/cancel", "", ui));
  EXPECT_EQ(cancel.status, 200);
  // Ten seconds is well short of the script's thirty, so finishing in time shows that the cancel
  // ended it.
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  auto res = first.get();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(json::parse(res.body), (json{{"canceled", true}}));
  // Cancelling with nothing open is fine.
  EXPECT_EQ(env.s->Handle(env.jsonReq("POST", "/api/fs/pick/cancel", "", ui)).status, 200);
}

TEST(ApiFolders, PickEndpointAnswers) {
  TempDir t;
  mkdirs(t.file("there"));
  std::vector<std::string> logged;
  std::mutex mu;
  ScopedEnv e;
  // A trailing slash is dropped from a good answer. A relative or missing folder is answered as
  // unsupported, the same as having no picker.
  struct Case {
    std::optional<std::string> body;  // picker script; nullopt: no picker at all
    json want;
  } cases[] = {
      {std::nullopt, {{"unsupported", true}}},
      {"echo '" + t.file("there") + "/'", {{"path", t.file("there")}}},
      {"exit 1", {{"canceled", true}}},
      {"echo relative/dir", {{"unsupported", true}}},
      {"echo '" + t.file("missing") + "'", {{"unsupported", true}}},
  };
  for (const auto& c : cases) {
    if (c.body) e.set("VTL_PICKER_CMD", script(t, "p", *c.body));
    else e.set("VTL_PICKER_CMD", std::nullopt);
    ApiEnv env([&](api::Options& o) {
      o.Logf = [&](const std::string& l) {
        std::lock_guard lk(mu);
        logged.push_back(l);
      };
    });
    ASSERT_TRUE(env.s);
    // The starting folder does not exist, yet the request still succeeds in every case.
    auto res = env.s->Handle(env.jsonReq("POST", "/api/fs/pick", json{{"path", "/nonexistent/x"}}.dump(),
                                         env.m->UIToken()));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(json::parse(res.body), c.want) << (c.body ? *c.body : "no picker");
  }
  // The log gathers lines from all the cases, so the whole of it is searched and not just the last
  // line.
  bool unusable = false;
  for (auto& l : logged) unusable |= l.rfind("folder dialog: unusable answer \"relative/dir\"", 0) == 0;
  EXPECT_TRUE(unusable);

  // Status 1 is a cancel, but 3 is a real failure: the reply is still marked unsupported and also
  // carries the error text.
  e.set("VTL_PICKER_CMD", script(t, "p", "exit 3"));
  // Emptied so that the last line checked below comes from this request's environment.
  logged.clear();
  ApiEnv env([&](api::Options& o) {
    o.Logf = [&](const std::string& l) {
      std::lock_guard lk(mu);
      logged.push_back(l);
    };
  });
  auto res = env.s->Handle(env.jsonReq("POST", "/api/fs/pick", "{}", env.m->UIToken()));
  auto j = json::parse(res.body);
  EXPECT_EQ(j["unsupported"], true);
  EXPECT_NE(j["error"].get<std::string>().find("status 3"), std::string::npos);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().rfind("folder dialog: ", 0), 0u);
}
