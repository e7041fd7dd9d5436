/*
 * Starts the compiler in three ways: as a child with its output captured, as a child sharing this
 * process's streams, or in place of this process. A captured run sends standard output and error
 * to two temporary files, waits, and reads both back into the result. The files belong to local
 * objects whose destructors delete them, so they go away on error returns too.
 */
#include "CompilerProcess.h"

#include "vorn/support/FileSystem.h"
#include "vorn/support/Program.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <unistd.h>

namespace vorn::cc {

namespace {

std::string tempDir() {
  const char *T = std::getenv("TMPDIR");
  return T && *T ? T : "/tmp";
}

// A new empty file for one captured stream; removed by the destructor.
class TempFile {
public:
  // Path is set only once the file exists, so after a failure the destructor has nothing to
  // delete.
  Error create() {
    std::string Template = tempDir() + "/vorn-cc-XXXXXX";
    // mkstemp replaces the six X characters in place, so Template then holds the real name. The
    // descriptor is closed because the file is later used by name.
    int FD = ::mkstemp(Template.data());
    if (FD < 0)
      return createFileError(Template, std::error_code(errno, std::generic_category()));
    ::close(FD);
    Path = Template;
    return Error::success();
  }
  ~TempFile() {
    if (!Path.empty())
      ::unlink(Path.c_str());
  }
  Expected<std::string> read() const {
    Expected<std::vector<char>> Data = sys::fs::readFile(Path);
    if (!Data)
      return Data.takeError();
    return std::string(Data->begin(), Data->end());
  }
  std::string Path;
};

// The result holds views, not copies: Compiler and Args must outlive it. The compiler's path
// becomes argv[0].
std::vector<std::string_view> argvOf(const std::string &Compiler,
                                     const std::vector<std::string> &Args) {
  std::vector<std::string_view> Argv{Compiler};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  return Argv;
}

} // namespace

Expected<CapturedRun> runCaptured(const std::string &Compiler,
                                  const std::vector<std::string> &Args) {
  TempFile Out, Err;
  if (Error E = Out.create())
    return E;
  if (Error E = Err.create())
    return E;
  std::vector<std::string_view> Argv = argvOf(Compiler, Args);
  // Indexed by descriptor: no file for standard input, then one each for output and error. Both
  // files must exist by now, as the paths are taken here.
  std::optional<std::string_view> Redirects[3] = {std::nullopt, Out.Path, Err.Path};
  std::string Message;
  bool Failed = false;
  CapturedRun R;
  R.ExitCode = sys::ExecuteAndWait(Compiler, Argv, std::nullopt, Redirects, 0, 0, &Message, &Failed);
  // Only a run that could not be carried out is an error. A compiler that exits with 1 is a normal
  // result, with its diagnostics in Stderr.
  if (Failed || R.ExitCode < 0)
    return createStringError(std::errc::no_such_process,
                             "cannot run '" + Compiler + "': " + Message);
  Expected<std::string> OutText = Out.read();
  if (!OutText)
    return OutText.takeError();
  Expected<std::string> ErrText = Err.read();
  if (!ErrText)
    return ErrText.takeError();
  R.Stdout = std::move(*OutText);
  R.Stderr = std::move(*ErrText);
  return R;
}

Error execCompiler(const std::string &Compiler, const std::vector<std::string> &Args) {
  std::vector<char *> Argv;
  Argv.push_back(const_cast<char *>(Compiler.c_str()));
  for (const std::string &A : Args)
    Argv.push_back(const_cast<char *>(A.c_str()));
  // execv finds the end of the arguments by this null pointer. It also does no PATH search, so
  // Compiler must be a usable path.
  Argv.push_back(nullptr);
  ::execv(Compiler.c_str(), Argv.data());
  return createStringError(std::error_code(errno, std::generic_category()),
                           "cannot run '" + Compiler + "'");
}

int runInherited(const std::string &Compiler, const std::vector<std::string> &Args) {
  std::vector<std::string_view> Argv = argvOf(Compiler, Args);
  return sys::ExecuteAndWait(Compiler, Argv);
}

// Write may take only part of the data: if it accepts 4 of 10 bytes, the next round offers the
// other 6. An interrupted call is repeated; any other failure ends the loop with the rest
// unwritten and no report to the caller.
void writeAll(int FD, std::string_view Data) {
  while (!Data.empty()) {
    ssize_t N = ::write(FD, Data.data(), Data.size());
    if (N < 0 && errno == EINTR)
      continue;
    if (N <= 0)
      return;
    Data.remove_prefix(size_t(N));
  }
}

} // namespace vorn::cc
