// Operations on existing downloads (pause, start, restart, remove, update)
// against downloads in each status, through a real manager and the
// in-process server; then the moves, resumes and removals in detail.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>

#include "internal/manager/manager.hpp"
#include "support/layers.hpp"
#include "support/ops_env.hpp"

using namespace vtl;
using namespace vtl::test;
using namespace std::chrono_literals;

namespace {

// Sixty-four hex digits, the length of a SHA-256 digest. It is in lower case because
// ChecksumDownloading types the same digest with capital A's and expects this form back.
const std::string kSha256(64, 'a');

// One row of the table run by GivesTheStatusAndEffects. The download is brought to from, op runs
// once, and then err, want and more are checked in that order. When want is "gone" there is no
// record left to read, so more gets a default-constructed after and may look at before only.
struct OpCase {
  std::string name;
  std::string from;  // status the download is brought to first
  std::function<base::Error(OpsEnv&, const std::string& id)> op;
  std::string want;  // status right after the operation; "active": a run; "gone": removed
  std::string err;   // expected error message, "" for none
  // Further effects; before is the record just before the operation.
  std::function<void(OpsEnv&, const Download& before, const Download& after)> more;
};

// gtest finds this operator when it prints the parameter of a failing case. Without it the message
// would show the struct as raw bytes instead of the case name.
std::ostream& operator<<(std::ostream& os, const OpCase& c) { return os << c.name; }

// Starts from an empty Patch, so a case changes just the properties its fill sets. Leaving Queue
// alone and setting it to a blank are therefore different requests; see LeaveQueueQueued.
base::Error update(OpsEnv& e, const std::string& id, std::function<void(Patch&)> fill) {
  Patch p;
  fill(p);
  return e.m().Update(id, p);
}

// The same run goes on: nothing was stopped or started.
void sameRun(OpsEnv&, const Download& before, const Download& after) {
  // LastTry stands for the identity of the run: starting a run moves it forward, so an equal value
  // shows that the operation left the old run in place.
  EXPECT_TRUE(isActive(after.Status)) << after.Status;
  EXPECT_EQ(after.LastTry, before.LastTry) << "the run was restarted";
}

// Requests to /file.bin before the operation of the current table case.
std::int64_t gRequestsBefore = 0;

// Whether a request made since the operation has a Range header for which
// pred holds.
bool newRequest(OpsEnv& e, const std::function<bool(const std::string&)>& pred) {
  // The operation returns before its run has necessarily reached the server, so this polls and
  // takes new stats each time instead of looking once.
  return eventually([&] {
    auto st = e.srv.stats("/file.bin");
    // Treats ranges as one entry per request in order of arrival. With 3 requests made before the
    // operation the search begins at index 3, so a matching request of the earlier run cannot
    // satisfy the check.
    for (size_t i = static_cast<size_t>(gRequestsBefore); i < st.ranges.size(); i++)
      if (pred(st.ranges[i])) return true;
    return false;
  });
}

// A new run was started and fetches the file from its first byte.
void freshRunFromZero(OpsEnv& e, const Download& before, const Download& after) {
  // Both checks read the record as it was right after the operation: the new run must already be
  // stamped and the journal of the old one already dropped by the time the call returns.
  EXPECT_GT(after.LastTry, before.LastTry);
  EXPECT_TRUE(after.Segments.empty());
  // A fresh run asks for the file's first part first.
  EXPECT_TRUE(newRequest(e, [](const std::string& r) { return r == "bytes=0-1048575"; })) << "no new request from byte 0";
}

// Works from the record before the operation, because a removed download has none afterwards. The
// path must not be empty: exists would most likely be false for it too, and the check would prove
// nothing.
void partFileGone(OpsEnv&, const Download& before, const Download&) {
  ASSERT_FALSE(before.PartPath.empty());
  EXPECT_FALSE(exists(before.PartPath)) << before.PartPath;
}

// Builds the hand-written rows first and then appends 35 generated ones, 7 properties times 5
// statuses. The rows are made outside any test, so their lambdas take the manager and the server
// from the OpsEnv passed in at call time.
std::vector<OpCase> cases() {
  auto pause = [](OpsEnv& e, const std::string& id) { return e.m().Pause(id); };
  auto start = [](OpsEnv& e, const std::string& id) { return e.m().Start(id); };
  auto restart = [](OpsEnv& e, const std::string& id) { return e.m().Restart(id); };
  auto removeKeep = [](OpsEnv& e, const std::string& id) { return e.m().Remove(id, false); };
  auto removeFile = [](OpsEnv& e, const std::string& id) { return e.m().Remove(id, true); };
  auto newURL = [](OpsEnv& e, const std::string& id) {
    // The blanks around the address are part of the test: urlChanged compares with the bare
    // address, so Update has to trim them.
    return update(e, id, [&](Patch& p) { p.URL = "  " + e.srv.url("/other.bin") + " "; });
  };
  auto badURL = [](OpsEnv& e, const std::string& id) {
    return update(e, id, [](Patch& p) {
      p.URL = "mailto:someone@example.com";
      // Sent along with the bad address to show that the patch is refused as a whole; unchanged
      // compares the description with the old one.
      p.Desc = "not applied";
    });
  };
  auto urlChanged = [](OpsEnv& e, const Download&, const Download& a) {
    // ETag, LastMod and FinalURL were learned from the answers of the old address, so they must
    // not outlive it. SampleCheck has to be set in every status, also for a completed download.
    EXPECT_EQ(a.URL, e.srv.url("/other.bin"));
    EXPECT_TRUE(a.SampleCheck);
    EXPECT_TRUE(a.ETag.empty() && a.LastMod.empty() && a.FinalURL.empty());
    EXPECT_EQ(a.Kind, "http");
  };
  auto unchanged = [](OpsEnv&, const Download& b, const Download& a) {
    EXPECT_EQ(a.URL, b.URL);
    EXPECT_EQ(a.Desc, b.Desc);
    // A refused update must neither restart a running download nor start a failed one, and either
    // would show as a new LastTry.
    EXPECT_EQ(a.LastTry, b.LastTry);
  };
  auto rename = [](OpsEnv& e, const std::string& id) {
    return update(e, id, [](Patch& p) { p.FileName = " renamed.bin "; });
  };

  // A row with nullptr as its last member has no further effects to check; the empty std::function
  // is skipped by the test. An err that is not empty does not end the row: its status and effects
  // are still checked.
  std::vector<OpCase> c = {
      // Pause
      {"PauseQueued", "queued", pause, "paused", "",
       [](OpsEnv&, const Download&, const Download& a) { EXPECT_FALSE(a.QueueSkip) << "its queue is not running"; }},
      {"PauseDownloading", "downloading", pause, "paused", "",
       [](OpsEnv&, const Download&, const Download& a) {
         // Read as soon as Pause has returned, so the segments must be in the record by then and
         // not follow later when the run winds down.
         EXPECT_FALSE(a.Segments.empty()) << "the written bytes are journaled";
         EXPECT_TRUE(exists(a.PartPath));
         EXPECT_FALSE(a.QueueSkip);
       }},
      {"PausePaused", "paused", pause, "paused", "", nullptr},
      {"PauseError", "error", pause, "paused", "",
       [](OpsEnv&, const Download&, const Download& a) { EXPECT_EQ(a.RetryAt, 0) << "the pending retry is dropped"; }},
      {"PauseCompleted", "completed", pause, "completed", "", nullptr},
      // Start
      {"StartQueued", "queued", start, "active", "", nullptr},
      {"StartDownloading", "downloading", start, "active", "", sameRun},
      {"StartPaused", "paused", start, "active", "",
       [](OpsEnv& e, const Download& b, const Download&) {
         // Resumes where the journal ends instead of from byte 0.
         EXPECT_TRUE(newRequest(e, [](const std::string& r) { return r.rfind("bytes=", 0) == 0 && r.rfind("bytes=0-", 0) != 0; }))
             << "no resuming request";
         // The row needs a download that had bytes before the start. "bytes=1048576-" counts as
         // resuming above, "bytes=0-1048575" does not.
         EXPECT_GT(b.Done, 0);
       }},
      {"StartError", "error", start, "active", "",
       [](OpsEnv&, const Download&, const Download& a) {
         EXPECT_EQ(a.RetryAt, 0);
         EXPECT_EQ(a.Retries, 0) << "a user start resets the retry count";
         EXPECT_TRUE(a.Err.empty());
       }},
      {"StartCompleted", "completed", start, "completed", "this download is already complete", nullptr},
      // Restart
      {"RestartQueued", "queued", restart, "active", "", nullptr},
      {"RestartDownloading", "downloading", restart, "active", "", freshRunFromZero},
      {"RestartPaused", "paused", restart, "active", "", freshRunFromZero},
      {"RestartError", "error", restart, "active", "",
       [](OpsEnv&, const Download&, const Download& a) {
         EXPECT_TRUE(a.Err.empty() && a.ErrCode.empty());
         EXPECT_EQ(a.Retries, 0);
       }},
      {"RestartCompleted", "completed", restart, "active", "",
       [](OpsEnv& e, const Download& b, const Download& a) {
         EXPECT_EQ(a.FileName, b.FileName) << "the name is kept";
         // The record of a completed download has an empty PartPath, so the expected one is
         // derived from the finished file: its own name plus the suffix, not a "(1)" variant,
         // although that file is still on disk.
         EXPECT_EQ(a.PartPath, e.finalPath(b) + ".vtlpart");
         EXPECT_EQ(a.Finished, 0);
         // Forgotten, unless the new run's probe (answered by the time the
         // restart is saved) has found it out again.
         if (a.Resumable != Resumability::unknown) {
           EXPECT_GT(e.srv.stats("/file.bin").requests, gRequestsBefore);
         }
         freshRunFromZero(e, b, a);
       }},
      // Remove
      {"RemoveQueued", "queued", removeKeep, "gone", "", nullptr},
      {"RemoveDownloading", "downloading", removeKeep, "gone", "", partFileGone},
      {"RemovePausedWithoutFlagDeletesPart", "paused", removeKeep, "gone", "", partFileGone},
      {"RemoveError", "error", removeKeep, "gone", "", nullptr},
      {"RemoveCompletedKeepsFile", "completed", removeKeep, "gone", "",
       [](OpsEnv& e, const Download& b, const Download&) {
         // Compares the content and not just the presence of the file, with the size and pattern
         // that the table's download is expected to have.
         EXPECT_TRUE(fileMatches(e.finalPath(b), Content::pattern(kOpsSize, 5)));
       }},
      {"RemoveDownloadingWithFile", "downloading", removeFile, "gone", "", partFileGone},
      {"RemoveCompletedWithFile", "completed", removeFile, "gone", "",
       [](OpsEnv& e, const Download& b, const Download&) { EXPECT_FALSE(exists(e.finalPath(b))); }},
      // Update of the address
      {"NewURLQueued", "queued", newURL, "queued", "", urlChanged},
      {"NewURLDownloading", "downloading", newURL, "active", "",
       [=](OpsEnv& e, const Download& b, const Download& a) {
         // urlChanged is captured by value. The row outlives cases(), so a reference to this local
         // lambda would dangle when the test runs.
         urlChanged(e, b, a);
         EXPECT_GT(a.LastTry, b.LastTry) << "the run is started again";
         EXPECT_TRUE(eventually([&] { return e.srv.stats("/other.bin").requests > 0; }));
       }},
      {"NewURLPaused", "paused", newURL, "paused", "", urlChanged},
      {"NewURLErrorBecomesPausedNotStarted", "error", newURL, "paused", "",
       [=](OpsEnv& e, const Download& b, const Download& a) {
         urlChanged(e, b, a);
         EXPECT_EQ(a.RetryAt, 0);
         EXPECT_EQ(a.Retries, 0);
         EXPECT_TRUE(a.Err.empty() && a.ErrCode.empty());
         // A new address clears the failure and its pending retry, but the run is left to a later
         // Start: an unchanged LastTry shows that nothing was launched.
         EXPECT_EQ(a.LastTry, b.LastTry);
       }},
      {"NewURLCompleted", "completed", newURL, "completed", "", urlChanged},
      {"BadURLDownloading", "downloading", badURL, "active", "the address is not valid", unchanged},
      {"BadURLError", "error", badURL, "error", "the address is not valid", unchanged},
      // Update of the queue
      {"LeaveQueueQueued", "queued", [](OpsEnv& e, const std::string& id) {
         // A blank name means "no queue". A queued download without a queue has nothing left to
         // wait for, which is why the row expects it to become paused.
         return update(e, id, [](Patch& p) { p.Queue = " "; });
       }, "paused", "",
       [](OpsEnv&, const Download&, const Download& a) {
         EXPECT_EQ(a.Queue, "");
         EXPECT_EQ(a.QPos, 0);
       }},
      {"UnknownQueueChangesNothing", "queued", [](OpsEnv& e, const std::string& id) {
         // Unlike a bad address, a queue name that does not exist is not reported: the row expects
         // no error, and the download keeps both its queue and its position.
         return update(e, id, [](Patch& p) { p.Queue = "nope"; });
       }, "queued", "",
       [](OpsEnv&, const Download& b, const Download& a) {
         EXPECT_EQ(a.Queue, "main");
         EXPECT_EQ(a.QPos, b.QPos);
       }},
      {"JoinQueueDownloading", "downloading", [](OpsEnv& e, const std::string& id) {
         // Added inside the operation so that the queue has a member when the download joins. With
         // an empty queue the check for the last position would say little.
         e.add(false);  // a member already in "main"
         return update(e, id, [](Patch& p) { p.Queue = "main"; });
       }, "active", "",
       [](OpsEnv& e, const Download& b, const Download& a) {
         sameRun(e, b, a);
         EXPECT_EQ(a.Queue, "main");
         // Finds the highest position among the other downloads, leaving out the one that joined,
         // since its own position would raise the maximum. If the other member is at 1, the
         // newcomer must be at 2.
         std::int64_t most = 0;
         for (auto& d : e.m().List())
           if (d.ID != a.ID) most = std::max(most, d.QPos);
         EXPECT_EQ(a.QPos, most + 1) << "joins at the end";
       }},
      {"JoinQueuePausedStaysPaused", "paused", [](OpsEnv& e, const std::string& id) {
         return update(e, id, [](Patch& p) { p.Queue = "main"; });
       }, "paused", "",
       [](OpsEnv&, const Download&, const Download& a) { EXPECT_EQ(a.Queue, "main"); }},
      // Limits, connections, checksum, name
      {"LimitDownloading", "downloading", [](OpsEnv& e, const std::string& id) {
         return update(e, id, [](Patch& p) { p.LimitBps = 1000; });
       }, "active", "",
       [](OpsEnv& e, const Download& b, const Download& a) {
         sameRun(e, b, a);
         EXPECT_EQ(a.LimitBps, 1000);
       }},
      {"NegativeLimitPaused", "paused", [](OpsEnv& e, const std::string& id) {
         (void)update(e, id, [](Patch& p) { p.LimitBps = 5000; });
         // The limit was set to 5000 first, so the 0 expected below must come from this negative
         // value and cannot be the default left untouched.
         return update(e, id, [](Patch& p) { p.LimitBps = -5; });
       }, "paused", "",
       [](OpsEnv&, const Download&, const Download& a) { EXPECT_EQ(a.LimitBps, 0); }},
      {"ConnectionsClampedDownloading", "downloading", [](OpsEnv& e, const std::string& id) {
         return update(e, id, [](Patch& p) { p.MaxConns = 99; });
       }, "active", "",
       [](OpsEnv& e, const Download& b, const Download& a) {
         sameRun(e, b, a);
         // The requested 99 is cut to the upper bound of 32 and stored that way, without an error
         // and without disturbing the run. The next row covers the other end, where -3 becomes 0.
         EXPECT_EQ(a.MaxConns, 32);
       }},
      {"ConnectionsBelowZeroQueued", "queued", [](OpsEnv& e, const std::string& id) {
         return update(e, id, [](Patch& p) { p.MaxConns = -3; });
       }, "queued", "",
       [](OpsEnv&, const Download&, const Download& a) { EXPECT_EQ(a.MaxConns, 0); }},
      {"ChecksumDownloading", "downloading", [](OpsEnv& e, const std::string& id) {
         // Written the way a user might paste it: the algorithm with capitals, a hyphen and a
         // blank after the colon, the digest in capitals. It has to be stored as "sha256" with
         // lower-case digits.
         return update(e, id, [](Patch& p) { p.Checksum = "SHA-256: " + std::string(64, 'A'); });
       }, "active", "",
       [](OpsEnv& e, const Download& b, const Download& a) {
         sameRun(e, b, a);
         ASSERT_TRUE(a.Checksum);
         EXPECT_EQ(a.Checksum->Algo, "sha256");
         EXPECT_EQ(a.Checksum->Expected, kSha256);
         EXPECT_FALSE(a.Checksum->Auto);
       }},
      {"EmptyChecksumRemovesItPaused", "paused", [](OpsEnv& e, const std::string& id) {
         (void)update(e, id, [](Patch& p) { p.Checksum = kSha256; });
         return update(e, id, [](Patch& p) { p.Checksum = ""; });
       }, "paused", "",
       [](OpsEnv&, const Download&, const Download& a) { EXPECT_FALSE(a.Checksum); }},
      {"InvalidChecksumRemovesItCompleted", "completed", [](OpsEnv& e, const std::string& id) {
         (void)update(e, id, [](Patch& p) { p.Checksum = "md5:" + std::string(32, 'b'); });
         // A valid md5 is set just before, so the row shows that text which is no digest removes
         // an existing checksum without returning an error, rather than leaving the old one in
         // force.
         return update(e, id, [](Patch& p) { p.Checksum = "sha256:xyz"; });
       }, "completed", "",
       [](OpsEnv&, const Download&, const Download& a) { EXPECT_FALSE(a.Checksum); }},
      {"RenamePausedMovesPart", "paused", rename, "paused", "",
       [](OpsEnv&, const Download& b, const Download& a) {
         EXPECT_EQ(a.FileName, "renamed.bin");
         EXPECT_TRUE(a.NameLocked && a.DirLocked);
         EXPECT_EQ(a.PartPath, a.Dir + "/renamed.bin.vtlpart");
         EXPECT_TRUE(exists(a.PartPath));
         EXPECT_FALSE(exists(b.PartPath));
         // The journal must come through the rename unchanged, as the bytes it describes were
         // moved and not altered. Otherwise the next start could not continue from them.
         EXPECT_EQ(a.Segments, b.Segments);
       }},
      {"RenameCompletedMovesFile", "completed", rename, "completed", "",
       [](OpsEnv& e, const Download& b, const Download& a) {
         EXPECT_EQ(a.FileName, "renamed.bin");
         EXPECT_TRUE(fileMatches(e.finalPath(a), Content::pattern(kOpsSize, 5)));
         EXPECT_FALSE(exists(e.finalPath(b)));
         // The finished file itself was moved. A rename must not give a completed download a part
         // path again.
         EXPECT_TRUE(a.PartPath.empty());
       }},
      {"RenameQueued", "queued", rename, "queued", "",
       [](OpsEnv&, const Download&, const Download& a) {
         EXPECT_EQ(a.FileName, "renamed.bin");
         EXPECT_EQ(a.PartPath, a.Dir + "/renamed.bin.vtlpart");
       }},
      {"RenameDownloadingRestartsIt", "downloading", rename, "active", "",
       [](OpsEnv&, const Download& b, const Download& a) {
         EXPECT_EQ(a.FileName, "renamed.bin");
         // A rename touches the file the run writes to, so the run is replaced by a new one, in
         // contrast to a changed limit or number of connections, which sameRun covers.
         EXPECT_GT(a.LastTry, b.LastTry);
       }},
  };

  // Every plain property against every status: stored as given, the status
  // unchanged; a running download goes on with the same run unless the change
  // touches what its requests are made of.
  struct Field {
    // Becomes the middle of the test name: "Limit" with "queued" gives SetLimitQueued. It must
    // therefore consist of letters and digits, and be unique among the fields.
    const char* name;
    std::function<void(Patch&)> fill;
    std::function<void(const Download&)> stored;
    // Looked at only for a running download. In the other four statuses the test expects that no
    // run is started, whatever this says.
    bool restartsRun;
  } fields[] = {
      {"Limit", [](Patch& p) { p.LimitBps = 2048; }, [](const Download& a) { EXPECT_EQ(a.LimitBps, 2048); }, false},
      {"Conns", [](Patch& p) { p.MaxConns = 4; }, [](const Download& a) { EXPECT_EQ(a.MaxConns, 4); }, false},
      {"Checksum", [](Patch& p) { p.Checksum = "md5:" + std::string(32, 'c'); },
       [](const Download& a) {
         ASSERT_TRUE(a.Checksum);
         EXPECT_EQ(a.Checksum->Algo, "md5");
         EXPECT_EQ(a.Checksum->Expected, std::string(32, 'c'));
       },
       false},
      {"DescAndOpenDone",
       [](Patch& p) {
         // The blanks are deliberate: a description is free text and is stored exactly as given,
         // whereas the Referer below is trimmed.
         p.Desc = "  as typed ";
         p.OpenDone = true;
       },
       [](const Download& a) {
         EXPECT_EQ(a.Desc, "  as typed ");
         EXPECT_TRUE(a.OpenDone);
       },
       false},
      {"Queue", [](Patch& p) { p.Queue = "main"; }, [](const Download& a) { EXPECT_EQ(a.Queue, "main"); }, false},
      {"Referer", [](Patch& p) { p.Referer = " http://page.example/x "; },
       [](const Download& a) { EXPECT_EQ(a.Referer, "http://page.example/x"); }, true},
      {"Login",
       [](Patch& p) {
         p.User = "ann";
         p.Pass = "secret";
       },
       [](const Download& a) {
         EXPECT_EQ(a.User, "ann");
         EXPECT_FALSE(a.PassEnc.empty());
         // Guards against a PassEnc that merely holds the typed password, alone or inside a longer
         // string; being non-empty is not enough.
         EXPECT_EQ(a.PassEnc.find("secret"), std::string::npos) << "stored in the clear";
       },
       true},
  };
  for (const char* st : {"queued", "downloading", "paused", "error", "completed"}) {
    for (const auto& fl : fields) {
      std::string cap = st;
      cap[0] = static_cast<char>(std::toupper(cap[0]));
      bool running = std::string(st) == "downloading";
      // Copies for the lambdas below to capture. The fields array is gone when cases() returns, so
      // capturing fl by reference would leave the rows with dangling references.
      auto fill = fl.fill;
      auto stored = fl.stored;
      bool restarts = fl.restartsRun;
      c.push_back({std::string("Set") + fl.name + cap, st,
                   [fill](OpsEnv& e, const std::string& id) { return update(e, id, fill); },
                   running ? "active" : st, "",
                   [stored, running, restarts](OpsEnv& e, const Download& b, const Download& a) {
                     stored(a);
                     if (running && restarts) {
                       EXPECT_GT(a.LastTry, b.LastTry) << "started again with the new request data";
                     } else if (running) {
                       // The property must reach the record while the run goes on, so the same
                       // LastTry is expected here as for a download that was not running.
                       sameRun(e, b, a);
                     } else {
                       EXPECT_EQ(a.LastTry, b.LastTry) << "a download that was not running was started";
                     }
                   }});
    }
  }
  return c;
}

// Holds no state of its own. Each case builds its own OpsEnv in the test body, so no download or
// server statistics carry over from one row to the next.
class OpTable : public ::testing::TestWithParam<OpCase> {};

// Prepares the download, records the state before, runs the operation and compares. Everything the
// row's lambdas rely on, the second address and the request count included, has to be in place
// before the operation is called.
TEST_P(OpTable, GivesTheStatusAndEffects) {
  const OpCase& c = GetParam();
  OpsEnv e;
  // Served with a limited speed so that a run moved to the new address is still active when its
  // status is read.
  e.srv.add("/other.bin", Content::pattern(kOpsSize, 5)).bytesPerSecond(kOpsSlow);
  std::string id = e.make(c.from);
  ASSERT_FALSE(id.empty());
  Download before = e.get(id);
  // Taken after make, so the requests that brought the download to its first status lie below this
  // index and newRequest passes over them.
  gRequestsBefore = e.srv.stats("/file.bin").requests;
  base::Error err = c.op(e, id);
  EXPECT_EQ(err ? err.message() : "", c.err);
  Download after;
  if (c.want == "gone") {
    auto g = e.m().Get(id);
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().is(ErrNotFound));
    EXPECT_FALSE(e.m().ViewOf(id));
  } else {
    // Read at once, without waiting: want is the status that must hold when the operation returns,
    // not one it reaches eventually.
    after = e.get(id);
    if (c.want == "active") {
      EXPECT_TRUE(isActive(after.Status)) << after.Status;
    } else {
      EXPECT_EQ(after.Status, c.want);
    }
  }
  if (c.more) c.more(e, before, after);
}

// gtest accepts only letters, digits and underscores in these names and requires them to be
// unique, so a new row needs a name of that form.
INSTANTIATE_TEST_SUITE_P(Ops, OpTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<OpCase>& i) { return i.param.name; });

// Nothing was added to this manager, so any id is unknown. All five calls must give the same kind
// of error, also Update with an empty patch, which would otherwise have nothing to do.
TEST(Ops, UnknownIDIsNotFound) {
  ManagerFixture f;
  ASSERT_TRUE(f.open());
  const std::string id = "000000000000";
  std::vector<base::Error> errs = {f.m->Remove(id, true), f.m->Pause(id), f.m->Start(id), f.m->Restart(id),
                                   f.m->Update(id, Patch{})};
  for (auto& e : errs) EXPECT_TRUE(e.is(ErrNotFound)) << (e ? e.message() : "no error");
}

// Pausing keeps the bytes on disk; the next start asks only for the rest.
TEST(Ops, PauseAndResumeContinueFromTheWrittenBytes) {
  OpsEnv e;
  // At 512 KiB per second one connection needs about two seconds for the 1 MiB awaited below,
  // which leaves time to pause before the file is complete.
  e.res.bytesPerSecond(512 << 10);
  std::string id = e.add(true);
  ASSERT_TRUE(e.waitFor(id, [](const Download& d) { return d.Done >= (1 << 20); }));
  // A base::Error is true when it holds an error, so ASSERT_FALSE around an operation means that
  // it succeeded.
  ASSERT_FALSE(e.m().Pause(id));
  Download paused = e.get(id);
  ASSERT_EQ(paused.Status, "paused");
  // With a single segment, P - S is all that was written. The length is also used as the offset of
  // the resume below, which holds for a segment that begins at byte 0.
  ASSERT_EQ(paused.Segments.size(), 1u);
  std::int64_t written = paused.Segments[0].P - paused.Segments[0].S;
  ASSERT_GE(written, 1 << 20);
  std::int64_t sentBefore = e.srv.stats("/file.bin").bodyBytes;

  e.res.bytesPerSecond(0);
  ASSERT_FALSE(e.m().Start(id));
  ASSERT_TRUE(e.f.waitStatus(id, "completed"));
  Download d = e.get(id);
  EXPECT_TRUE(fileMatches(e.finalPath(d), Content::pattern(kOpsSize, 5)));
  auto st = e.srv.stats("/file.bin");
  // The closing dash is needed: without it the offset 1048576 would also match a request from
  // 10485760. Leaving the end open accepts ranges with and without a last byte.
  const std::string from = "bytes=" + std::to_string(written) + "-";
  EXPECT_TRUE(std::any_of(st.ranges.begin(), st.ranges.end(), [&](const std::string& r) { return r.rfind(from, 0) == 0; }))
      << "no request from the written offset " << written << ": " << ::testing::PrintToString(st.ranges);
  std::int64_t resent = st.bodyBytes - sentBefore;
  // The lower bound shows that the remainder really came from the server. The upper one below
  // allows 96 KiB more: two samples of 16 KiB and 64 KiB of slack.
  EXPECT_GE(resent, kOpsSize - written);
  // The server sends no validator: the resume first compares two samples of
  // 16 KiB of what is on disk with the server's bytes.
  EXPECT_LE(resent, kOpsSize - written + (64 << 10) + 2 * (16 << 10)) << "fetched again what was on disk";
}

// A download's own limit is kept in the state file and governs its runs
// after a restart of the program as before it.
TEST(Ops, OwnSpeedLimitStillAppliesAfterARestart) {
  OpsEnv e;
  std::string id = e.add(false);
  Patch p;
  p.LimitBps = 48 << 10;
  ASSERT_FALSE(e.m().Update(id, p));
  // Closing and opening again leaves the saved state as the only source of the limit. It is then
  // checked twice, in the record and in the limiter that does the throttling.
  e.f.close();
  ASSERT_TRUE(e.f.open());
  ASSERT_EQ(e.get(id).LimitBps, 48 << 10);
  EXPECT_EQ(e.m().get(id)->limiter.Rate(), 48 << 10);

  // The server sends as fast as it can; only the limit holds the run back.
  e.res.bytesPerSecond(0);
  ASSERT_FALSE(e.m().Start(id));
  ASSERT_TRUE(e.waitFor(id, [](const Download& d) { return d.Done >= (16 << 10); }));
  Download d = e.get(id);
  // At 48 KiB per second, 1 MiB would take about 21 seconds. The record is read right after the
  // first 16 KiB, so a working limit stays far below this bound.
  EXPECT_LT(d.Done, 1 << 20) << "the run went unthrottled";
  EXPECT_NE(d.Status, "completed");
}

// Moving a running download: the part file goes along and the run finishes
// at the new place without fetching the written bytes again.
TEST(Ops, MovingARunningDownloadKeepsItsBytes) {
  struct Case {
    const char* name;
    bool clash;
    const char* want;
  } cases[] = {{"free name", false, "moved.bin"}, {"name taken", true, "moved (1).bin"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpsEnv e;
    e.res.bytesPerSecond(256 << 10);
    std::string id = e.add(true);
    ASSERT_TRUE(e.waitFor(id, [](const Download& d) { return d.Done >= (512 << 10); }));
    std::string target = e.f.root.file("elsewhere/sub");
    if (c.clash) {
      // Made only for the clash. In the other case the folder does not exist, so Update has to
      // create both of its levels.
      std::filesystem::create_directories(target);
      spit(target + "/moved.bin", "someone else's");
    }
    Download before = e.get(id);
    // Lifted before the move so that the run started by Update can finish quickly.
    e.res.bytesPerSecond(0);
    Patch p;
    p.Dir = target;
    p.FileName = "moved.bin";
    ASSERT_FALSE(e.m().Update(id, p));
    Download after = e.get(id);
    EXPECT_TRUE(isActive(after.Status)) << "started again: " << after.Status;
    EXPECT_EQ(after.Dir, target);
    EXPECT_EQ(after.FileName, c.want);
    EXPECT_EQ(after.PartPath, target + "/" + c.want + ".vtlpart");
    EXPECT_TRUE(after.NameLocked && after.DirLocked);
    EXPECT_FALSE(exists(before.PartPath));
    ASSERT_TRUE(e.f.waitStatus(id, "completed"));
    Download d = e.get(id);
    EXPECT_EQ(e.finalPath(d), target + "/" + c.want);
    EXPECT_TRUE(fileMatches(target + "/" + c.want, Content::pattern(kOpsSize, 5)));
    if (c.clash) {
      EXPECT_EQ(slurp(target + "/moved.bin"), "someone else's");
    }
    // Counts what both runs were sent. At least 512 KiB had arrived before the move, so starting
    // from byte 0 again would exceed the file size by more than the 256 KiB allowed here.
    EXPECT_LT(e.srv.stats("/file.bin").bodyBytes, kOpsSize + (256 << 10)) << "the moved bytes were fetched again";
  }
}

TEST(Ops, FailedMoveKeepsThePlaceAndAppliesTheRest) {
  OpsEnv e;
  std::string id = e.make("paused");
  Download before = e.get(id);
  spit(e.f.root.file("afile"), "x");  // a file where the folder should be
  Patch p;
  // A folder cannot be created below a regular file, so the move is bound to fail.
  p.Dir = e.f.root.file("afile/sub");
  p.Desc = "still applied";
  auto err = e.m().Update(id, p);
  ASSERT_TRUE(err);
  // Only the start of the message is compared; what follows is the reason for the failure and is
  // not fixed by this test.
  EXPECT_EQ(err.message().rfind("cannot move the file: ", 0), 0u) << err.message();
  Download after = e.get(id);
  EXPECT_EQ(after.Dir, before.Dir);
  EXPECT_EQ(after.FileName, before.FileName);
  EXPECT_EQ(after.PartPath, before.PartPath);
  EXPECT_TRUE(exists(before.PartPath));
  // A failed move does not void the patch: the other properties are still stored and the error is
  // returned as well. A bad address, in contrast, refuses the whole patch.
  EXPECT_EQ(after.Desc, "still applied");
  EXPECT_EQ(after.Status, "paused") << "a paused download stays paused";
}

// Restart of a completed download fetches it again under the same name and
// replaces the finished file once the new run is done.
TEST(Ops, RestartOfACompletedDownloadReplacesTheFinishedFile) {
  OpsEnv e;
  std::string id = e.make("completed");
  Download done = e.get(id);
  std::string path = e.finalPath(done);
  // Half the size and another pattern, so the old file cannot pass for the newly fetched one.
  e.res.setContent(Content::pattern(kOpsSize / 2, 9));
  e.res.bytesPerSecond(0);
  ASSERT_FALSE(e.m().Restart(id));
  // This wait relies on Restart having left "completed" before it returns, which RestartCompleted
  // checks in the table. Otherwise it could end at once on the old status.
  ASSERT_TRUE(e.f.waitStatus(id, "completed"));
  Download again = e.get(id);
  EXPECT_EQ(again.FileName, done.FileName);
  EXPECT_EQ(again.Dir, done.Dir);
  EXPECT_TRUE(fileMatches(path, Content::pattern(kOpsSize / 2, 9)));
  EXPECT_EQ(again.Size, kOpsSize / 2);
  EXPECT_FALSE(exists(path + ".vtlpart"));
  std::error_code ec;
  int files = 0;
  // With an error code the iterator does not throw on a missing folder but is at its end. The
  // count is then 0 and the check below reports it.
  for (auto& ent : std::filesystem::directory_iterator(done.Dir, ec)) files += ent.is_regular_file();
  EXPECT_EQ(files, 1) << "no second copy under another name";
}

// Restarting again before the first restart finished still replaces the
// finished file instead of leaving it behind next to a "name (1)".
TEST(Ops, SecondRestartStillReplacesTheFinishedFile) {
  OpsEnv e;
  std::string id = e.make("completed");
  Download done = e.get(id);
  std::string path = e.finalPath(done);
  e.res.setContent(Content::pattern(kOpsSize / 2, 9));
  // Slow enough for the second Restart to meet the first one unfinished. The limit is lifted only
  // after both calls.
  e.res.bytesPerSecond(256 << 10);
  ASSERT_FALSE(e.m().Restart(id));
  ASSERT_FALSE(e.m().Restart(id));
  e.res.bytesPerSecond(0);
  ASSERT_TRUE(e.f.waitStatus(id, "completed"));
  EXPECT_EQ(e.get(id).FileName, done.FileName);
  EXPECT_TRUE(fileMatches(path, Content::pattern(kOpsSize / 2, 9)));
  std::error_code ec;
  int files = 0;
  for (auto& ent : std::filesystem::directory_iterator(done.Dir, ec)) files += ent.is_regular_file();
  EXPECT_EQ(files, 1);
}

// A checksum the server announced is dropped by Restart; one the user typed
// keeps its expectation and loses the result of the last check.
TEST(Ops, RestartDropsAServerChecksumButKeepsTheUsers) {
  struct Case {
    const char* name;
    bool fromServer;
  } cases[] = {{"server", true}, {"user", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpsEnv e;
    std::string id = e.make("completed");
    Download before = e.get(id);
    {
      // Put the state a finished, verified run leaves behind.
      auto it = e.m().get(id);
      e.m().update(it, [&](Download& d) {
        // Expected and Actual hold the same digest and the check is marked as passed; the two
        // cases differ only in where the checksum came from.
        d.Checksum = Checksum{"sha256", kSha256, kSha256, c.fromServer, true};
      });
    }
    e.res.stallAfter(-1);  // the new run waits for an answer
    ASSERT_FALSE(e.m().Restart(id));
    Download d = e.get(id);
    if (c.fromServer) {
      EXPECT_FALSE(d.Checksum);
    } else {
      ASSERT_TRUE(d.Checksum);
      EXPECT_EQ(d.Checksum->Algo, "sha256");
      EXPECT_EQ(d.Checksum->Expected, kSha256);
      EXPECT_TRUE(d.Checksum->Actual.empty());
      EXPECT_FALSE(d.Checksum->OK);
    }
    // Done, size, times and segments must be back at their starting values, with -1 for a size not
    // yet known. The server is held back above because an answer could fill some of them in again
    // before they are read.
    EXPECT_EQ(d.Done, 0);
    EXPECT_EQ(d.Size, -1);
    EXPECT_EQ(d.ActiveMs, 0);
    EXPECT_EQ(d.AvgSpeed, 0);
    EXPECT_TRUE(d.Segments.empty());
    // Lets the waiting answer go before the environment of this case is torn down.
    e.res.release();
  }
}

TEST(Ops, RemoveCompletedRemovesOnlyFinishedOnes) {
  struct Case {
    const char* name;
    bool deleteFiles;
  } cases[] = {{"keep files", false}, {"delete files", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpsEnv e;
    std::string a = e.make("completed");
    std::string b = e.make("completed");
    std::string q = e.make("queued");
    std::string pa = e.make("paused");
    std::string pathA = e.finalPath(e.get(a)), pathB = e.finalPath(e.get(b));
    // Two downloads sharing one path would make the file checks below meaningless: one deletion
    // would seem to cover both.
    ASSERT_NE(pathA, pathB);
    EXPECT_EQ(e.m().RemoveCompleted(c.deleteFiles), 2);
    EXPECT_FALSE(e.m().Get(a));
    EXPECT_FALSE(e.m().Get(b));
    EXPECT_TRUE(e.m().Get(q));
    EXPECT_TRUE(e.m().Get(pa));
    // The part file of a paused download has to survive in both cases, also when files are to be
    // deleted, because that applies to completed downloads alone.
    EXPECT_TRUE(exists(e.get(pa).PartPath));
    EXPECT_EQ(exists(pathA), !c.deleteFiles);
    EXPECT_EQ(exists(pathB), !c.deleteFiles);
  }
}

// StopAll ends every run "paused" without QueueSkip, stops every queue and
// drops pending automatic retries.
TEST(Ops, StopAllStopsRunsQueuesAndPendingRetries) {
  OpsEnv e;
  std::string run1 = e.make("downloading");
  std::string failing = e.make("error");
  // The queue works on an address of its own, so its traffic does not show in the request count of
  // /file.bin that is compared at the end.
  e.srv.add("/q.bin", Content::pattern(kOpsSize, 5)).bytesPerSecond(kOpsSlow);
  std::string inQueue = e.add(false, "/q.bin");
  std::string waiting = e.add(false, "/q.bin");
  {
    Settings s = *e.m().settings();
    // With one place in the queue, the first member runs and the second stays "queued". StopAll
    // thus meets both kinds.
    s.Queues[0].MaxActive = 1;
    ASSERT_FALSE(e.m().SetSettings(s));
  }
  ASSERT_FALSE(e.m().StartQueue("main"));
  ASSERT_TRUE(e.waitFor(inQueue, [](const Download& d) { return isActive(d.Status); }));
  ASSERT_EQ(e.get(waiting).Status, "queued");
  // Makes sure there is a pending retry to drop; otherwise the later checks would pass without
  // StopAll doing anything.
  ASSERT_GT(e.get(failing).RetryAt, 0);

  e.m().StopAll();
  for (const auto& id : {run1, inQueue}) {
    Download d = e.get(id);
    EXPECT_EQ(d.Status, "paused") << id;
    EXPECT_FALSE(d.QueueSkip) << id;
  }
  // This one never ran, so it is not paused but keeps its place; only the queue around it was
  // stopped.
  EXPECT_EQ(e.get(waiting).Status, "queued");
  EXPECT_EQ(e.get(failing).Status, "error");
  EXPECT_EQ(e.get(failing).RetryAt, 0);
  auto snap = e.m().TakeSnapshot(0);
  EXPECT_EQ(snap.Active, 0);
  for (auto& q : snap.Queues) EXPECT_FALSE(q.Running) << q.ID;

  // The retry that was due no longer happens, and nothing else starts.
  e.f.clock->advance(30min);
  auto requests = e.srv.stats("/file.bin").requests;
  // Waits 2.5 seconds of real time for a change that must not come, so the expected result is the
  // timeout. The test clock was moved first, to give a surviving retry its chance.
  EXPECT_FALSE(e.waitFor(failing, [](const Download& d) { return d.Status != "error"; }, 2500ms));
  EXPECT_EQ(e.srv.stats("/file.bin").requests, requests);
  EXPECT_EQ(e.get(waiting).Status, "queued");
}

// The change list remembers the newest 1500 removals once more than 2000
// have been made.
TEST(Ops, TombstonesKeepTheNewest1500) {
  ManagerFixture f;
  ASSERT_TRUE(f.open());
  // The first count above 2000. The list is cut by the very last removal, index 2000, and the
  // newest 1500 left are 501 to 2000.
  const int n = 2001;
  std::vector<std::string> ids;
  // Declared after the fixture and so destroyed before it, while the manager it refers to still
  // exists.
  SaveGroup oneWrite(*f.m);  // about the change list, not the state file
  for (int i = 0; i < n; i++) {
    AddRequest r;
    // Start is not set, so these downloads are only recorded and the address is not contacted.
    r.URL = "http://127.0.0.1:1/f" + std::to_string(i) + ".bin";
    auto v = f.m->Add(r);
    ASSERT_TRUE(v);
    ids.push_back(v->d.ID);
  }
  std::uint64_t beforeAll = f.m->Rev();
  std::vector<std::uint64_t> revAfter;  // revision right after removal i
  for (auto& id : ids) {
    ASSERT_FALSE(f.m->Remove(id, false));
    revAfter.push_back(f.m->Rev());
  }
  // The newest 1500 are remembered: indices 501..2000.
  auto seen500 = f.m->TakeSnapshot(revAfter[500]);
  EXPECT_FALSE(seen500.Full);
  // A client that saw removal 500 lacks exactly 2000 - 500 = 1500 entries, just what is kept, so
  // it can still be served with changes alone. They are listed oldest first.
  ASSERT_EQ(seen500.Removed.size(), 1500u);
  EXPECT_EQ(seen500.Removed.front(), ids[501]);
  EXPECT_EQ(seen500.Removed.back(), ids[2000]);
  // A client that has not seen removal 500 may have missed one: full list.
  EXPECT_TRUE(f.m->TakeSnapshot(revAfter[499]).Full);
  // This client has seen none of the 2001 removals, so the 501 forgotten ones force the full list
  // here too.
  EXPECT_TRUE(f.m->TakeSnapshot(beforeAll).Full);
  // A client that is up to date gets neither removals nor items, and the cut does not force a full
  // list on it.
  auto latest = f.m->TakeSnapshot(revAfter.back());
  EXPECT_FALSE(latest.Full);
  EXPECT_TRUE(latest.Removed.empty());
  EXPECT_TRUE(latest.Items.empty());
}

}  // namespace
