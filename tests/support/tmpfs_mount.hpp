// A small tmpfs mounted on a folder for the life of the object (a volume that
// fills up on purpose). Mounting needs root; callers skip when it fails.
#pragma once

#include <string>

namespace vtl::test {

class TmpfsMount {
 public:
  // Creates the folder when missing and mounts a tmpfs of the given size
  // ("4m", "512k") on it; ok() tells whether that worked.
  TmpfsMount(std::string at, const std::string& size);
  ~TmpfsMount();  // lazy unmount, so files still open there do not block it
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool ok() const { return mounted_; }
  const std::string& path() const { return at_; }
  std::string file(const std::string& name) const { return at_ + "/" + name; }
  // Why mounting failed ("" when it worked).
  const std::string& why() const { return why_; }

 private:
  std::string at_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace vtl::test
