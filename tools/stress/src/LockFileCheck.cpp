/*
 * Checks that opening a store many times at once leaves none of its files smaller. checkLockFiles
 * opens the store to learn its primary generation, lists that generation's regular files and reads
 * their sizes once as the baseline. It then queues probes on a thread pool, each of which opens
 * the store, reads the sizes again and compares. The path list and the baseline are complete
 * before the first probe starts and are only read after that, so the probes share them without a
 * lock.
 */
#include "vorn/stress/LockFileCheck.h"

#include "vorn/cas/ActionCache.h"
#include "vorn/cas/BuiltinCAS.h"
#include "vorn/cas/ObjectStore.h"
#include "vorn/cas/ondisk/UnifiedOnDiskCache.h"
#include "vorn/stress/Options.h"
#include "vorn/support/FileSystem.h"
#include "vorn/support/Path.h"
#include "vorn/support/ThreadPool.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

namespace vorn::stress {

namespace {
// Openings queued in one run; how many of them overlap depends on the pool's threads.
constexpr int NumProbes = 1000;
} // namespace

// Generation 3 of a store at /s is /s/v1.3.
std::string generationPath(const std::string &CASDir, unsigned Generation) {
  std::string Path = CASDir;
  sys::path::append(Path, "v1." + std::to_string(Generation));
  return Path;
}

std::string dataFilePath(const std::string &CASDir, unsigned Generation) {
  std::string Path = generationPath(CASDir, Generation);
  sys::path::append(Path, "v10.data.0");
  return Path;
}

Expected<std::string> primaryGenerationPath(const std::string &CASDir) {
  // A missing store is created here instead of being reported. The databases are closed again on
  // return; only the path outlives them.
  Expected<cas::OnDiskDatabases> Opened =
      cas::openOnDiskDatabases(CASDir, cas::OpenMode::CreateIfMissing);
  if (!Opened)
    return Opened.takeError();
  return generationPath(CASDir, Opened->Cache->getPrimaryGeneration());
}

Expected<std::vector<std::string>> listStoreFiles(const std::string &GenerationDir) {
  DIR *D = ::opendir(GenerationDir.c_str());
  if (!D)
    return createFileError(GenerationDir, std::error_code(errno, std::generic_category()));
  std::vector<std::string> Paths;
  while (const dirent *E = ::readdir(D)) {
    std::string Path = GenerationDir;
    sys::path::append(Path, E->d_name);
    struct stat St;
    // lstat does not follow symbolic links, so a link is left out even when it points to a regular
    // file. An entry that vanishes after readdir returned it is skipped, and the dot test also
    // drops "." and "..".
    if (E->d_name[0] != '.' && ::lstat(Path.c_str(), &St) == 0 && S_ISREG(St.st_mode))
      Paths.push_back(std::move(Path));
  }
  ::closedir(D);
  // readdir promises no order; sorting fixes which file is reported first when several shrank.
  std::sort(Paths.begin(), Paths.end());
  return Paths;
}

std::vector<uint64_t> readFileSizes(const std::vector<std::string> &Paths,
                                    const ExitOnError &ExitOnErr) {
  std::vector<uint64_t> Sizes;
  for (const std::string &Path : Paths) {
    sys::fs::file_status Status;
    // A failed status ends the process, so a returned vector has one size for each path, at the
    // same index.
    if (std::error_code EC = sys::fs::status(Path, Status, true))
      ExitOnErr(createFileError(Path, errorCodeToError(EC)));
    Sizes.push_back(Status.getSize());
  }
  return Sizes;
}

Error checkNoFileShrank(const std::vector<std::string> &Paths,
                        const std::vector<uint64_t> &ExpectedSizes,
                        const std::vector<uint64_t> &Sizes, const std::string &When) {
  // K indexes all three vectors, so both size lists must come from this same Paths. Growth and
  // equal sizes pass: 4096 expected and 8192 found is fine, 4095 is an error.
  for (size_t K = 0; K < Paths.size(); ++K)
    if (Sizes[K] < ExpectedSizes[K])
      return createStringError(inconvertibleErrorCode(),
                               "CAS file '" + Paths[K] + "' size (" + std::to_string(Sizes[K]) +
                                   ") is smaller than expected (" +
                                   std::to_string(ExpectedSizes[K]) + ") " + When);
  return Error::success();
}

Expected<std::vector<uint64_t>> probeFileSizes(const std::string &CASDir,
                                               const std::vector<std::string> &Paths,
                                               const ExitOnError &ExitOnErr) {
  auto Opened = cas::createOnDiskUnifiedCASDatabases(CASDir);
  if (!Opened)
    return Opened.takeError();
  auto &[CAS, AC] = *Opened;
  // The sizes are read while this instance keeps the store open: the sizes
  // under test are the ones concurrent openings leave behind.
  std::vector<uint64_t> Sizes = readFileSizes(Paths, ExitOnErr);
  // The cache is released before the store it belongs to, as in runIteration.
  AC.reset();
  CAS.reset();
  return Sizes;
}

void checkIteration(int I, const std::string &CASDir, const std::vector<std::string> &Paths,
                    const std::vector<uint64_t> &ExpectedSizes, const ExitOnError &ExitOnErr) {
  std::vector<uint64_t> Sizes = ExitOnErr(probeFileSizes(CASDir, Paths, ExitOnErr));
  ExitOnErr(checkNoFileShrank(Paths, ExpectedSizes, Sizes, "in iteration " + std::to_string(I)));
}

void runConcurrentProbes(const std::string &CASDir, const std::vector<std::string> &Paths,
                         const std::vector<uint64_t> &ExpectedSizes, const ExitOnError &ExitOnErr) {
  StdThreadPool Pool;
  for (int I = 0; I != NumProbes; ++I)
    (void)Pool.async([I, &CASDir, &Paths, &ExpectedSizes, &ExitOnErr] {
      checkIteration(I, CASDir, Paths, ExpectedSizes, ExitOnErr);
    });
  // The tasks refer to the caller's vectors, which must stay alive until the last probe is done.
  Pool.wait();
}

void checkLockFiles() {
  ExitOnError ExitOnErr("vorn-stress: check-lock-files: ");
  const std::string CASDir = CASPath.getValue();
  // The generation is fixed by the first opening: a store that has rotated
  // past generation 1 (and collected it) is checked on its primary's files.
  const std::vector<std::string> Paths =
      ExitOnErr(listStoreFiles(ExitOnErr(primaryGenerationPath(CASDir))));
  // The baseline comes from a probe that runs alone, before any concurrent opening.
  std::vector<uint64_t> ExpectedSizes = ExitOnErr(probeFileSizes(CASDir, Paths, ExitOnErr));
  runConcurrentProbes(CASDir, Paths, ExpectedSizes, ExitOnErr);
}

} // namespace vorn::stress
