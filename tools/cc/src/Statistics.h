// vorn-cc's counters, kept in the store directory in "cc-stats": one
// "<name> <decimal>" line a counter, rewritten whole under an fcntl write
// lock on the file, so concurrent compilations lose no count.
#pragma once

#include "vorn/support/Error.h"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vorn::cc::stats {

// Counter names.
inline constexpr std::string_view HitDirect = "hit-direct";
inline constexpr std::string_view HitPreprocessed = "hit-preprocessed";
inline constexpr std::string_view Miss = "miss";
inline constexpr std::string_view CompileFailed = "compile-failed";
inline constexpr std::string_view CacheError = "cache-error";
inline constexpr std::string_view DirectOff = "direct-mode-off";
/// "uncacheable.<reason>" counters share this prefix.
inline constexpr std::string_view UncacheablePrefix = "uncacheable.";
/// Objects the cache holds and their size as the compiler wrote them; kept
/// by -z, reset by -C.
inline constexpr std::string_view StoredObjects = "stored-objects";
inline constexpr std::string_view StoredObjectBytes = "stored-object-bytes";
/// Of those, the objects kept as the object-file schema's block graphs.
inline constexpr std::string_view StoredAsBlockGraphs = "stored-as-block-graphs";

using Counters = std::map<std::string, uint64_t, std::less<>>;

/// Adds each amount to its counter.
Error add(const std::string &Directory,
          std::span<const std::pair<std::string_view, uint64_t>> Amounts);
inline Error bump(const std::string &Directory, std::string_view Name) {
  std::pair<std::string_view, uint64_t> One{Name, 1};
  return add(Directory, std::span(&One, 1));
}
/// Every counter; none when the file does not exist yet.
Expected<Counters> read(const std::string &Directory);
bool isStoredFigure(std::string_view Name);
/// Zeroes the counts of events (-z), or only the stored-object figures (the
/// cache was cleared).
enum class Reset { Events, StoredObjects };
Error zero(const std::string &Directory, Reset What);

} // namespace vorn::cc::stats
