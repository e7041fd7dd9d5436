// A store directory: generations of graph databases and key-value tries.
//
//   <dir>/v1.log            append-only text log, one line an event
//   <dir>/v1.<N>/v10.index   graph index of generation N
//   <dir>/v1.<N>/v10.data.S  graph data of generation N, stripes S = 0..7
//   <dir>/v1.<N>/v10.actions action-cache trie of generation N
//
// A fresh store has generation 1. Once the store passes its size limit the
// next opening starts a new generation; objects and cache entries of the
// previous generation are faulted forward on use, and collectGarbage deletes
// generations that no open instance uses.
#pragma once

#include "vorn/cas/ondisk/OnDiskGraphDB.h"
#include "vorn/support/Error.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::cas::ondisk {

/// Figures of one generation that an instance has open.
struct GenerationFigures {
  unsigned Number = 0;
  bool Primary = false;
  /// From the file headers, O(1): space handed out in the index, data and
  /// action-cache files.
  uint64_t UsedBytes = 0;
  /// Counted by walking the tries, O(objects); zero when not counted.
  OnDiskGraphDB::ContentTotals Content;
  uint64_t ActionEntries = 0;
};

/// A generation directory as found on disk, open or not.
struct GenerationOnDisk {
  unsigned Number = 0;
  /// File-system blocks its files take (st_blocks), not their lengths.
  uint64_t AllocatedBytes = 0;
};

/// Whether an opening may write the store.
enum class AccessMode : uint8_t {
  ReadWrite,
  /// Serves loads and action-cache lookups of the newest generation (and
  /// objects already brought forward into it), takes no lock for writing,
  /// writes no log line; every write is an error saying the store is
  /// read-only.
  ReadOnly,
  /// ReadOnly when this process may not write the store directory or the
  /// newest generation's files (read-only file system, another owner, mode
  /// 0444), ReadWrite otherwise: how readers open shared caches.
  ReadOnlyIfNotWritable,
};

class UnifiedOnDiskCache {
public:
  /// The generation directories of the store at Path, ascending.
  static Expected<std::vector<GenerationOnDisk>> listGenerationsOnDisk(std::string_view Path);

  /// The size limit recorded in the store directory ("v1.limit"), which every
  /// opening without a limit of its own takes; nothing when none is set.
  static Expected<std::optional<uint64_t>> readRecordedSizeLimit(std::string_view Path);
  /// Records the store's size limit (nothing removes it) for later openings.
  static Error recordSizeLimit(std::string_view Path, std::optional<uint64_t> Limit);

  /// Opens or creates the store at Path. With no SizeLimit the limit recorded
  /// in the directory applies, if any. An existing store created with a
  /// different hash fails with an error naming the directory and both hashes.
  /// Nothing below Path is ever opened through a symbolic link.
  static Expected<std::unique_ptr<UnifiedOnDiskCache>>
  open(std::string_view Path, std::optional<uint64_t> SizeLimit, std::string_view HashName,
       unsigned HashByteSize, FaultInPolicy Policy = FaultInPolicy::FullTree,
       AccessMode Mode = AccessMode::ReadWrite);
  /// Reads the hash recorded in an existing store: nothing for a directory
  /// that holds no store yet.
  static Expected<std::optional<std::pair<std::string, unsigned>>>
  readHashSchema(std::string_view Path);
  ~UnifiedOnDiskCache();

  /// The current generation's graph database (faults in from the previous one).
  OnDiskGraphDB &getGraphDB();

  /// Action-cache entries. Keys are arbitrary bytes (empty included).
  Expected<std::optional<ObjectID>> KVGet(std::span<const uint8_t> Key);
  /// Records Key -> Value unless Key has a value; answers the value recorded
  /// afterwards (the first value wins).
  Expected<ObjectID> KVPut(std::span<const uint8_t> Key, ObjectID Value);

  uint64_t getStorageSize() const;
  void setSizeLimit(std::optional<uint64_t> SizeLimit);
  std::optional<uint64_t> getSizeLimit() const;
  /// The number of the generation new objects go to.
  unsigned getPrimaryGeneration() const;
  /// Figures of the primary generation, then of the upstream one if open.
  /// With CountContent the tries of both are walked, O(objects), for the
  /// counts; without, only the headers are read, O(1).
  Expected<std::vector<GenerationFigures>> getGenerationFigures(bool CountContent = true) const;
  /// True when the store has grown past its limit.
  bool hasExceededSizeLimit() const;
  /// Deletes generations that no open instance uses.
  Error collectGarbage();
  /// Validates every generation this instance has open.
  Error validate(bool Deep) const;
  /// Closes the store; further calls are not allowed.
  Error close();

  const std::string &getPath() const;
  /// True when the store was opened read-only.
  bool isReadOnly() const;

private:
  UnifiedOnDiskCache();
  struct Impl;
  std::unique_ptr<Impl> I;
};

} // namespace vorn::cas::ondisk
