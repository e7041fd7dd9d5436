/*
 * Carries a compilation's results from the file system into a CompileResult and back. After a
 * compiler run, the object, the captured streams and, if one was asked for, the dependency file
 * are collected. The dependency text is kept without its target, and replay puts the current
 * invocation's target in front, so one entry can serve different target names.
 */
#include "Outputs.h"

#include "Diagnostics.h"

#include "vorn/support/FileOutputBuffer.h"
#include "vorn/support/FileSystem.h"
#include "vorn/support/Path.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vorn::cc {

namespace {

Expected<std::string> readAll(const std::string &Path) {
  Expected<std::vector<char>> Data = sys::fs::readFile(Path);
  if (!Data)
    return Data.takeError();
  return std::string(Data->begin(), Data->end());
}

// Never through a link at Path: the shared atomic writer refuses one.
Error writeAtomically(const std::string &Path, std::string_view Bytes) {
  // A bare name such as "a.o" has no parent part, and open() fails on an empty path, so the
  // current directory is named explicitly.
  std::string Dir(sys::path::parent_path(Path));
  if (Dir.empty())
    Dir.assign(1, '.');
  int DirFD = ::open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (DirFD < 0)
    return createFileError(Dir, std::error_code(errno, std::generic_category()));
  // The result is held in E so that the descriptor is closed on failure too.
  Error E = writeFileAtomicallyAt(DirFD, sys::path::filename(Path), Path, Bytes);
  ::close(DirFD);
  return E;
}

} // namespace

Expected<CompileResult> collectOutputs(const Compilation &C, const CapturedRun &Run) {
  CompileResult R;
  Expected<std::string> Object = readAll(C.Object);
  if (!Object)
    return Object.takeError();
  R.Object = std::move(*Object);
  R.Stdout = Run.Stdout;
  R.Stderr = Run.Stderr;
  if (C.DependencyFile) {
    Expected<std::string> Deps = readAll(*C.DependencyFile);
    if (!Deps)
      return Deps.takeError();
    // With target "a.o", "a.o: a.c a.h" leaves " a.c a.h"; replay adds the colon back itself.
    R.DependenciesAfterTarget = dependenciesAfterTarget(*Deps, C.DependencyTarget);
    if (!R.DependenciesAfterTarget)
      return createStringError(std::errc::invalid_argument,
                               "dependency file '" + *C.DependencyFile +
                                   "' does not start with target '" + C.DependencyTarget + "'");
  }
  return R;
}

Error replayOutputs(const Compilation &C, const CompileResult &R) {
  if (Error E = writeAtomically(C.Object, R.Object))
    return E;
  if (C.DependencyFile) {
    // An entry collected without a dependency file cannot answer an invocation that wants one.
    if (!R.DependenciesAfterTarget)
      return createStringError(std::errc::invalid_argument,
                               "cache entry holds no dependency file for '" + *C.DependencyFile +
                                   "'");
    if (Error E = writeAtomically(*C.DependencyFile,
                                  C.DependencyTarget + ":" + *R.DependenciesAfterTarget))
      return E;
  }
  // The streams come last, so a failed file write returns before any output is replayed. Standard
  // error is stored as captured and adapted to the caller only here.
  writeAll(STDOUT_FILENO, R.Stdout);
  writeAll(STDERR_FILENO, diagnosticsForCaller(C, R.Stderr));
  return Error::success();
}

} // namespace vorn::cc
