/*
 * Mounts a size-limited tmpfs in the constructor and detaches it in the destructor, recording a
 * failure as text instead of throwing. The folder itself stays behind.
 */
#include "support/tmpfs_mount.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vtl::test {

TmpfsMount::TmpfsMount(std::string at, const std::string& size) : at_(std::move(at)) {
  if (::geteuid() != 0) {
    why_ = "mounting a tmpfs needs root";
    return;
  }
  if (::mkdir(at_.c_str(), 0755) != 0 && errno != EEXIST) {
    why_ = "mkdir " + at_ + ": " + std::strerror(errno);
    return;
  }
  std::string opts = "size=" + size + ",mode=0755";
  if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
    why_ = "mount tmpfs on " + at_ + ": " + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

TmpfsMount::~TmpfsMount() {
  // Skipped unless our own mount succeeded, so something else mounted there is left alone.
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

}  // namespace vtl::test
