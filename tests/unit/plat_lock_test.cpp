// The single-instance lock, checked across real processes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "internal/plat/plat.hpp"
#include "support/tempdir.hpp"

namespace vtl::plat {
namespace {

using test::TempDir;

// Runs fn in a forked child and returns its exit code (-1 if it died).
int inChild(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr int kAcquired = 10, kRefused = 20;

int tryInChild(const std::string& dir) {
  return inChild([&] {
    InstanceLock lock = AcquireSingleInstance(dir);
    lock.release();
    return lock.acquired ? kAcquired : kRefused;
  });
}

TEST(PlatLock, SecondProcessRefusedUntilRelease) {
  TempDir dir;
  InstanceLock lock = AcquireSingleInstance(dir.path());
  ASSERT_TRUE(lock.acquired);
  EXPECT_EQ(tryInChild(dir.path()), kRefused);
  lock.release();
  lock.release();  // a second release does nothing
  EXPECT_EQ(tryInChild(dir.path()), kAcquired);

  struct stat st{};
  ASSERT_EQ(::stat(dir.file("vtl.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

TEST(PlatLock, FreedWhenHolderEndsWithoutRelease) {
  TempDir dir;
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    InstanceLock lock = AcquireSingleInstance(dir.path());
    char c = lock.acquired ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(go[0], &c, 1);  // returns when the parent closes its end
    ::_exit(0);                   // no release: the system must drop the lock
  }
  ASSERT_GT(pid, 0);
  ::close(ready[1]);
  ::close(go[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_FALSE(AcquireSingleInstance(dir.path()).acquired);
  ::close(go[1]);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  InstanceLock after = AcquireSingleInstance(dir.path());
  EXPECT_TRUE(after.acquired);
  after.release();
}

TEST(PlatLock, ProgramsStartedByTheHolderDoNotKeepIt) {
  TempDir dir;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    InstanceLock lock = AcquireSingleInstance(dir.path());
    if (!lock.acquired) ::_exit(1);
    // The helper's copy of execed[1] closes when exec succeeds, ending the
    // read below: only then has the helper lost what it did not mean to keep.
    int execed[2];
    if (::pipe2(execed, O_CLOEXEC) != 0) ::_exit(1);
    pid_t helper = ::fork();
    if (helper == 0) {
      ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(execed[1]);
    char c;
    while (::read(execed[0], &c, 1) > 0) {
    }
    (void)!::write(out[1], &helper, sizeof helper);
    ::_exit(0);  // the helper outlives the holder
  }
  ASSERT_GT(pid, 0);
  ::close(out[1]);
  pid_t helper = -1;
  ASSERT_EQ(::read(out[0], &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  InstanceLock lock = AcquireSingleInstance(dir.path());
  if (helper > 0) ::kill(helper, SIGKILL);
  EXPECT_TRUE(lock.acquired);
  lock.release();
}

TEST(PlatLock, LockThatCannotBeHadIsAnErrorNotAnotherCopy) {
  // Running unlocked would let a second copy write the same state file.
  TempDir dir;
  InstanceLock missing = AcquireSingleInstance(dir.file("missing/folder"));
  EXPECT_FALSE(missing.acquired);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error.message().rfind("open " + dir.file("missing/folder/vtl.lock") + ": ", 0), 0u)
      << missing.error.message();
  ASSERT_TRUE(missing.release);
  missing.release();
  EXPECT_FALSE(test::exists(dir.file("missing")));

  // A lock file that is a folder.
  ASSERT_EQ(::mkdir(dir.file("vtl.lock").c_str(), 0700), 0);
  InstanceLock folder = AcquireSingleInstance(dir.path());
  EXPECT_FALSE(folder.acquired);
  EXPECT_TRUE(folder.error);

  // Another copy holding it is no error.
  TempDir other;
  InstanceLock first = AcquireSingleInstance(other.path());
  ASSERT_TRUE(first.acquired);
  EXPECT_FALSE(first.error);
  EXPECT_EQ(tryInChild(other.path()), kRefused);
  EXPECT_EQ(inChild([&] { return AcquireSingleInstance(other.path()).error ? 1 : 0; }), 0);
  first.release();
}

TEST(PlatLock, RefusedLockHasCallableRelease) {
  TempDir dir;
  InstanceLock first = AcquireSingleInstance(dir.path());
  ASSERT_TRUE(first.acquired);
  // A second open description in this process conflicts too (the hand-off
  // polls this way).
  InstanceLock second = AcquireSingleInstance(dir.path());
  EXPECT_FALSE(second.acquired);
  second.release();  // must not drop the first holder's lock
  EXPECT_EQ(tryInChild(dir.path()), kRefused);
  first.release();
}

}  // namespace
}  // namespace vtl::plat
