#include "vorn/stress/LockFileCheck.h"

#include "vorn/cas/ActionCache.h"
#include "vorn/cas/BuiltinCAS.h"
#include "vorn/cas/ObjectStore.h"
#include "vorn/cas/ondisk/UnifiedOnDiskCache.h"
#include "vorn/stress/Options.h"
#include "vorn/support/FileSystem.h"
#include "vorn/support/Path.h"
#include "vorn/support/ThreadPool.h"

namespace vorn::stress {

namespace {
constexpr int NumProbes = 1000;
} // namespace

std::string dataFilePath(const std::string &CASDir, unsigned Generation) {
  std::string Path = CASDir;
  sys::path::append(Path, "v1." + std::to_string(Generation) + "/v10.data.0");
  return Path;
}

Expected<std::string> primaryDataFilePath(const std::string &CASDir) {
  Expected<cas::OnDiskDatabases> Opened =
      cas::openOnDiskDatabases(CASDir, cas::OpenMode::CreateIfMissing);
  if (!Opened)
    return Opened.takeError();
  return dataFilePath(CASDir, Opened->Cache->getPrimaryGeneration());
}

Expected<uint64_t> probeDataFileSize(const std::string &CASDir, const std::string &DataPath,
                                     const ExitOnError &ExitOnErr) {
  auto Opened = cas::createOnDiskUnifiedCASDatabases(CASDir);
  if (!Opened)
    return Opened.takeError();
  auto &[CAS, AC] = *Opened;
  // The status is read while this instance keeps the store open: the size
  // under test is the one concurrent openings leave behind.
  sys::fs::file_status Status;
  if (std::error_code EC = sys::fs::status(DataPath, Status, true))
    ExitOnErr(createFileError(DataPath, errorCodeToError(EC)));
  uint64_t Size = Status.getSize();
  AC.reset();
  CAS.reset();
  return Size;
}

void checkIteration(int I, const std::string &CASDir, const std::string &DataPath,
                    uint64_t ExpectedSize, const ExitOnError &ExitOnErr) {
  uint64_t Size = ExitOnErr(probeDataFileSize(CASDir, DataPath, ExitOnErr));
  if (Size >= ExpectedSize)
    return;
  ExitOnErr(createStringError(inconvertibleErrorCode(),
                              "CAS data file size (" + std::to_string(Size) +
                                  ") is smaller than expected (" + std::to_string(ExpectedSize) +
                                  ") in iteration " + std::to_string(I)));
}

void runConcurrentProbes(const std::string &CASDir, const std::string &DataPath,
                         uint64_t ExpectedSize, const ExitOnError &ExitOnErr) {
  StdThreadPool Pool;
  for (int I = 0; I != NumProbes; ++I)
    (void)Pool.async([I, &CASDir, &DataPath, ExpectedSize, &ExitOnErr] {
      checkIteration(I, CASDir, DataPath, ExpectedSize, ExitOnErr);
    });
  Pool.wait();
}

void checkLockFiles() {
  ExitOnError ExitOnErr("vorn-stress: check-lock-files: ");
  const std::string CASDir = CASPath.getValue();
  // The generation is fixed by the first opening: a store that has rotated
  // past generation 1 (and collected it) is checked on its primary's file.
  const std::string DataPath = ExitOnErr(primaryDataFilePath(CASDir));
  uint64_t ExpectedSize = ExitOnErr(probeDataFileSize(CASDir, DataPath, ExitOnErr));
  runConcurrentProbes(CASDir, DataPath, ExpectedSize, ExitOnErr);
}

} // namespace vorn::stress
