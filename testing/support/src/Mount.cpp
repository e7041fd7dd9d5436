/*
 * Mounts a tmpfs or a read-only bind view and ties the mount to the lifetime of a Mount object.
 * The object is made only after a mount call has succeeded, so its destructor has something to
 * unmount.
 */
#include "vorn/testing/Mount.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace vorn::testing {

std::unique_ptr<Mount> Mount::smallTmpfs(const std::string &At, uint64_t Bytes) {
  std::string Options = "size=" + std::to_string(Bytes) + ",mode=0700";
  if (::mount("tmpfs", At.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, Options.c_str()) != 0)
    return nullptr;
  return std::unique_ptr<Mount>(new Mount(At));
}

std::unique_ptr<Mount> Mount::readOnlyView(const std::string &Source, const std::string &At) {
  if (::mount(Source.c_str(), At.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return nullptr;
  std::unique_ptr<Mount> M(new Mount(At));
  // Linux ignores MS_RDONLY on the call that creates a bind mount, so read-only takes this second
  // call.
  if (::mount(nullptr, At.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    return nullptr; // M unmounts the writable view
  return M;
}

// MNT_DETACH takes the mount out of the tree at once, even while files on it are still open.
Mount::~Mount() { ::umount2(At.c_str(), MNT_DETACH); }

void fillFileSystem(const std::string &Dir) {
  int FD = ::open((Dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (FD < 0)
    return;
  std::vector<char> Block(4096, 'f');
  while (::write(FD, Block.data(), Block.size()) > 0) {
  }
  // The last partial block.
  while (::write(FD, Block.data(), 1) > 0) {
  }
  ::close(FD);
}

} // namespace vorn::testing
