// A folder on a file system that hangs, for tests of what a slow or hung
// volume must not stall: tests/support/gatefs.py mounted with FUSE. Its
// root is an empty folder; a lookup of any name in it waits until release().
//
//   GateMount gate(tmp.file("gate"));
//   if (!gate.why().empty()) GTEST_SKIP() << gate.why();
//   ... something looks at gate.path() + "/x" on a thread of its own ...
//   ASSERT_TRUE(eventually([&] { return gate.waiting(); }));
#pragma once

#include <memory>
#include <string>

#include "support/process.hpp"

namespace vtl::test {

class GateMount {
 public:
  // Mounts under root (made if missing); why() says what failed.
  explicit GateMount(const std::string& root);
  ~GateMount();  // releases every waiting lookup and unmounts
  GateMount(const GateMount&) = delete;
  GateMount& operator=(const GateMount&) = delete;

  const std::string& why() const { return why_; }
  const std::string& path() const { return mnt_; }
  // A lookup has waited at the gate.
  bool waiting() const;
  // Lets every lookup go on (the names do not exist).
  void release();

 private:
  std::string root_, mnt_, gate_, mark_, why_;
  std::unique_ptr<Child> fs_;
  bool mounted_ = false;
};

}  // namespace vtl::test
