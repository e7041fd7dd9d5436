/*
 * Moves the results of a compilation between the file system and a CompileResult. After a real
 * run, collectOutputs reads the object and dependency file and adds the captured streams; on a
 * later hit, replayOutputs writes them back to the places the current call asks for. The
 * dependency text is held without its target, so an entry can serve a call that names another one.
 */
#include "Outputs.h"

#include "vorn/support/FileOutputBuffer.h"
#include "vorn/support/FileSystem.h"

#include <cstring>
#include <unistd.h>

namespace vorn::cc {

namespace {

Expected<std::string> readAll(const std::string &Path) {
  Expected<std::vector<char>> Data = sys::fs::readFile(Path);
  if (!Data)
    return Data.takeError();
  return std::string(Data->begin(), Data->end());
}

Error writeAtomically(const std::string &Path, std::string_view Bytes) {
  Expected<std::unique_ptr<FileOutputBuffer>> Out = FileOutputBuffer::create(Path, Bytes.size());
  if (!Out)
    return Out.takeError();
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!Bytes.empty())
    std::memcpy((*Out)->getBufferStart(), Bytes.data(), Bytes.size());
  return (*Out)->commit();
}

} // namespace

// Run supplies only the two streams; its exit code is not looked at here.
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
    // Keeps what follows the target, so the file must begin with the very target worked out from
    // the arguments; otherwise there is nothing to store.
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
    // collectOutputs fills this only when the stored call wrote a dependency file.
    if (!R.DependenciesAfterTarget)
      return createStringError(std::errc::invalid_argument,
                               "cache entry holds no dependency file for '" + *C.DependencyFile +
                                   "'");
    // The current target is put back in front: with target b.o, a stored " a.c a.h" becomes "b.o:
    // a.c a.h".
    if (Error E = writeAtomically(*C.DependencyFile,
                                  C.DependencyTarget + ":" + *R.DependenciesAfterTarget))
      return E;
  }
  // The streams come last, so that a failure to write a file leaves nothing printed.
  writeAll(STDOUT_FILENO, R.Stdout);
  writeAll(STDERR_FILENO, R.Stderr);
  return Error::success();
}

} // namespace vorn::cc
