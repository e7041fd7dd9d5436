// Temporary files beside the real outputs, for a compilation whose outputs
// move into place only when it is kept (the speculative compilation of a
// direct-mode miss). Their names say whose they are:
//   <output>.vorn-cc-<host>-<pid>-XXXXXX
// so that a later miss can remove those a killed vorn-cc left behind: a
// name of this host whose process no longer exists.
#pragma once

#include "vorn/support/Error.h"

#include <string>
#include <vector>

namespace vorn::cc {

class TemporaryOutputs {
public:
  TemporaryOutputs() = default;
  TemporaryOutputs(const TemporaryOutputs &) = delete;
  TemporaryOutputs &operator=(const TemporaryOutputs &) = delete;
  /// Removes the files not moved into place.
  ~TemporaryOutputs();

  /// A new empty file named after Path, in its directory. Temporaries of
  /// Path that dead processes of this host left are removed first.
  Expected<std::string> besides(const std::string &Path);
  /// Renames the I-th file to Target; it is no longer removed.
  Error moveInto(size_t I, const std::string &Target);

private:
  std::vector<std::string> Paths;
};

/// The name prefix of Path's temporaries made by this host's process Pid.
std::string temporaryPrefix(const std::string &Path, long Pid);

/// Removes the temporaries of Path whose process, on this host, is gone.
/// Never follows a link (a link with such a name is removed itself).
void removeStaleTemporaries(const std::string &Path);

} // namespace vorn::cc
