/*
 * Carries out the commands that work on the store itself: printing its figures, zeroing counts,
 * emptying it and recording a size limit. Each command takes the store's directory and hands its
 * first failure back as an Error, printing none itself. Counts come from the statistics file and
 * sizes from the opened store, so the printing command has to read both. Clearing touches both as
 * well: the entries go first, then the figures that described them.
 */
#include "Maintenance.h"

#include "Arguments.h"
#include "CacheStore.h"
#include "Statistics.h"

#include "vorn/support/FileSystem.h"
#include "vorn/support/raw_ostream.h"

#include <dirent.h>
#include <vector>

namespace vorn::cc {

namespace {

// A counter that was never raised has no entry, so a missing name reads as 0.
uint64_t counter(const stats::Counters &C, std::string_view Name) {
  auto It = C.find(Name);
  return It == C.end() ? 0 : It->second;
}

// Pads the label to 36 columns so the values line up: "misses" (6 characters) is followed by 30
// spaces.
void line(raw_ostream &OS, std::string_view Label, const std::string &Value) {
  OS << Label;
  for (size_t I = Label.size(); I < 36; ++I)
    OS << ' ';
  OS << Value << "\n";
}

} // namespace

Error showStatistics(const std::string &Directory) {
  Expected<stats::Counters> C = stats::read(Directory);
  if (!C)
    return C.takeError();
  Expected<CacheStore> Store = openCacheStore(Directory);
  if (!Store)
    return Store.takeError();
  Expected<std::optional<uint64_t>> Size = Store->Objects->getStorageSize();
  if (!Size)
    return Size.takeError();
  Expected<std::optional<uint64_t>> Records = Store->Objects->getRecordBytes();
  if (!Records)
    return Records.takeError();
  Expected<std::optional<uint64_t>> Limit = recordedSizeLimit(Directory);
  if (!Limit)
    return Limit.takeError();

  // All reads that can fail are done by now, so an error never leaves half a report on standard
  // output.
  raw_ostream &OS = outs();
  OS << "store                               " << Directory << "\n";
  line(OS, "hits (direct)", std::to_string(counter(*C, stats::HitDirect)));
  line(OS, "hits (preprocessed)", std::to_string(counter(*C, stats::HitPreprocessed)));
  line(OS, "misses", std::to_string(counter(*C, stats::Miss)));
  line(OS, "compilations failed", std::to_string(counter(*C, stats::CompileFailed)));
  line(OS, "cache errors", std::to_string(counter(*C, stats::CacheError)));
  line(OS, "direct mode not recorded", std::to_string(counter(*C, stats::DirectOff)));
  // The total is summed from the same reasons that are listed below it, so the two agree; reasons
  // with a count of 0 get no line.
  uint64_t Refused = 0;
  for (Uncacheable R : allUncacheableReasons())
    Refused += counter(*C, std::string(stats::UncacheablePrefix) +
                                   std::string(uncacheableName(R)));
  line(OS, "uncacheable", std::to_string(Refused));
  for (Uncacheable R : allUncacheableReasons())
    if (uint64_t N = counter(*C, std::string(stats::UncacheablePrefix) +
                                     std::string(uncacheableName(R))))
      line(OS, "  " + std::string(uncacheableText(R)), std::to_string(N));
  uint64_t Raw = counter(*C, stats::StoredObjectBytes);
  line(OS, "objects stored", std::to_string(counter(*C, stats::StoredObjects)));
  line(OS, "  of them block graphs", std::to_string(counter(*C, stats::StoredAsBlockGraphs)));
  line(OS, "object bytes as compiled", std::to_string(Raw));
  line(OS, "store size (bytes)", *Size ? std::to_string(**Size) : "unknown");
  line(OS, "size limit (bytes)", *Limit ? std::to_string(**Limit) : "none");
  // Without stored bytes there is nothing to divide by, and the line is left out. The text is cut
  // to 6 characters: 300 / 1200 gives "0.250000", printed as "0.2500".
  if (*Records && Raw)
    line(OS, "stored bytes / object bytes",
         std::to_string(double(**Records) / double(Raw)).substr(0, 6));
  OS.flush();
  return Error::success();
}

// The statistics file is created on demand but its directory is not, so the directory has to exist
// first.
Error zeroStatistics(const std::string &Directory) {
  if (std::error_code EC = sys::fs::create_directories(Directory))
    return createFileError(Directory, EC);
  return stats::zero(Directory, stats::Reset::Events);
}

Error clearCache(const std::string &Directory) {
  DIR *D = ::opendir(Directory.c_str());
  if (!D)
    return Error::success(); // nothing cached yet
  // Names are collected before anything is removed, because deleting entries during a readdir walk
  // can disturb what the walk returns.
  std::vector<std::string> Names;
  while (struct dirent *E = ::readdir(D)) {
    std::string_view N = E->d_name;
    // The store's own entries; its recorded size limit is a setting and stays.
    if (N.substr(0, 3) == "v1." && N != "v1.limit")
      Names.emplace_back(N);
  }
  ::closedir(D);
  for (const std::string &N : Names)
    if (std::error_code EC = sys::fs::remove_directories(Directory + "/" + N, false))
      return createFileError(Directory + "/" + N, EC);
  // Reached only when every removal succeeded; after a failure the stored-object figures keep
  // their old values.
  return stats::zero(Directory, stats::Reset::StoredObjects);
}

Error setSizeLimit(const std::string &Directory, std::optional<uint64_t> Limit) {
  if (std::error_code EC = sys::fs::create_directories(Directory))
    return createFileError(Directory, EC);
  return recordSizeLimit(Directory, Limit);
}

} // namespace vorn::cc
