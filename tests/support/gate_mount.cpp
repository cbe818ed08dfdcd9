/*
 * Mounts a FUSE file system through a Python child and steers it with two plain files beside the
 * mount point. The child is told both paths: the mark file's presence is read as a waiting lookup,
 * and writing the gate file lets lookups go on.
 */
#include "support/gate_mount.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "support/tempdir.hpp"

namespace vtl::test {

namespace {

bool mountedAt(const std::string& dir) {
  struct stat in {}, parent {};
  if (::stat(dir.c_str(), &in) != 0) return false;
  if (::stat((dir + "/..").c_str(), &parent) != 0) return false;
  // A mount point has another device number than the folder above it.
  return in.st_dev != parent.st_dev;
}

}  // namespace

GateMount::GateMount(const std::string& root) : root_(root) {
  using namespace std::chrono_literals;
  std::error_code ec;
  std::filesystem::create_directories(root_ + "/mnt", ec);
  mnt_ = root_ + "/mnt";
  gate_ = root_ + "/gate";
  mark_ = root_ + "/mark";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    why_ = "no /dev/fuse on this machine";
    return;
  }
  std::string script = std::string(VTL_SOURCE_DIR) + "/tests/support/gatefs.py";
  fs_ = std::make_unique<Child>("/usr/bin/python3",
                                std::vector<std::string>{script, mnt_, "-f", "-o", "gate=" + gate_ + ",mark=" + mark_},
                                std::vector<std::string>{}, root_);
  // The wait also ends when the child exits, so the mount itself is checked once more.
  if (!eventually([&] { return mountedAt(mnt_) || !fs_->running(); }, 20s) || !mountedAt(mnt_)) {
    why_ = "the hanging file system did not mount (python3-fuse and fuse3 needed): " + fs_->err();
    return;
  }
  mounted_ = true;
}

GateMount::~GateMount() {
  // Lookups are let go before the unmount, so that none is left hanging on it.
  release();
  if (mounted_) {
    std::vector<std::string> args = {"-u", "-z", mnt_};
    runToEnd("/usr/bin/fusermount3", args, {}, root_);
  }
  if (fs_) fs_->signal(SIGTERM);
}

bool GateMount::waiting() const { return ::access(mark_.c_str(), F_OK) == 0; }

void GateMount::release() { spit(gate_, ""); }

}  // namespace vtl::test
