// A compilation's result as the action cache keeps it: one node whose data
// describes the parts and whose references are the object (see
// ObjectEncoding.h), the compiler's standard output and error, and the
// dependency file without its target. Format: docs/cache-format.md.
#pragma once

#include "CacheStore.h"

#include "vorn/cas/CASID.h"
#include "vorn/support/Error.h"

#include <optional>
#include <string>

namespace vorn::cc {

struct CompileResult {
  std::string Object;
  std::string Stdout;
  std::string Stderr;
  /// The dependency file from just after its target's colon to the end.
  std::optional<std::string> DependenciesAfterTarget;
};

struct StoredResult {
  cas::CASID ID;
  bool ObjectAsBlockGraph;
};

/// Stores the parts, children first, and answers the result node's ID.
Expected<StoredResult> storeResult(CacheStore &Store, const CompileResult &R,
                                 std::string_view ObjectName);

/// Loads a result node and its parts; the object is checked against the
/// size and checksum recorded when it was stored.
Expected<CompileResult> loadResult(CacheStore &Store, const cas::CASID &ID);

/// Splits a dependency file written for Target: what follows "Target:".
/// Nothing when the file does not start that way.
std::optional<std::string> dependenciesAfterTarget(std::string_view File, std::string_view Target);

} // namespace vorn::cc
