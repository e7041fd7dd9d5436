// File systems mounted for one test: a small tmpfs to fill up, or a
// read-only view of a directory. Mounting needs privileges; without them
// create() answers nothing and the test skips.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vorn::testing {

class Mount {
public:
  /// A tmpfs of Bytes bytes mounted at the (existing, empty) directory At.
  static std::unique_ptr<Mount> smallTmpfs(const std::string &At, uint64_t Bytes);
  /// Source seen read-only at the (existing, empty) directory At: a bind
  /// mount remounted read-only, so every write below At fails with EROFS
  /// whoever the writer is.
  static std::unique_ptr<Mount> readOnlyView(const std::string &Source, const std::string &At);
  /// Unmounts.
  ~Mount();
  Mount(const Mount &) = delete;
  Mount &operator=(const Mount &) = delete;

  const std::string &path() const { return At; }

private:
  explicit Mount(std::string At) : At(std::move(At)) {}
  std::string At;
};

/// Fills the file system of Dir with one file until it is full.
void fillFileSystem(const std::string &Dir);

} // namespace vorn::testing
