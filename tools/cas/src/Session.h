// What every vorn-cas command works on: the store named by --cas, opened
// through one function so that other kinds of store can be served by the
// same commands.
#pragma once

#include "vorn/cas/ActionCache.h"
#include "vorn/cas/BuiltinCAS.h"
#include "vorn/cas/ObjectStore.h"
#include "vorn/cas/remote/RedisStore.h"
#include "vorn/support/Error.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::cas::tool {

struct Session {
  std::string Spec; // the --cas value
  std::shared_ptr<ObjectStore> CAS;
  std::shared_ptr<ActionCache> AC;
  /// The directory instance for commands that look at files and
  /// generations; null for stores that have none.
  std::shared_ptr<ondisk::UnifiedOnDiskCache> Disk;
  /// The Redis store behind CAS and AC for redis:// and redis+cluster://.
  std::shared_ptr<remote::RedisStore> Remote;

  /// The on-disk instance, or an error saying Command needs one.
  Expected<ondisk::UnifiedOnDiskCache *> requireDisk(std::string_view Command) const;
  /// The object named by Text ("no object <id> in '<store>'" when missing).
  Expected<ObjectProxy> loadObject(std::string_view Text) const;
};

/// Opens the store; read-only commands pass ExistingOnly and so never create
/// one ("no store at '<dir>'").
Expected<Session> openSession(std::string_view Spec, OpenMode Mode);

/// A command's words after its name, and the switches given with it.
struct CommandArgs {
  std::vector<std::string> Words;
  bool Json = false;
  bool Deep = false;
  bool Recursive = false;
  bool Tree = false;
  bool Kinds = false;
  bool Quick = false;
};

/// Exit statuses.
enum : int { ExitOK = 0, ExitFailed = 1, ExitUsage = 2 };

} // namespace vorn::cas::tool
