/*
 * Runs a compiler as a child with its output in two temporary files, with the caller's own
 * streams, or in place of this process. For a captured run, start creates the files, launches the
 * child and registers its group for signals; then either finish waits and reads the files, or
 * abandon kills the group. Running records whether a child still has to be waited for, and the
 * destructor uses it and the two paths to clean up what is left.
 */
#include "CompilerProcess.h"

#include "vorn/support/FileSystem.h"
#include "vorn/support/Program.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <unistd.h>

namespace vorn::cc {

namespace {

std::string tempDir() {
  const char *T = std::getenv("TMPDIR");
  return T && *T ? T : "/tmp";
}

// A new empty file for one captured stream.
Expected<std::string> createTempFile() {
  std::string Template = tempDir() + "/vorn-cc-XXXXXX";
  int FD = ::mkstemp(Template.data());
  if (FD < 0)
    return createFileError(Template, std::error_code(errno, std::generic_category()));
  ::close(FD);
  return Template;
}

Expected<std::string> readAndRemove(const std::string &Path) {
  Expected<std::vector<char>> Data = sys::fs::readFile(Path);
  ::unlink(Path.c_str());
  if (!Data)
    return Data.takeError();
  return std::string(Data->begin(), Data->end());
}

// The process groups a signal to vorn-cc is passed on to (0: a free slot).
// At most two compilers run at once: the speculative compilation and the
// preprocessor.
volatile sig_atomic_t ForwardGroups[4] = {};

// The child's group is not the one a terminal signals, so the signal has to be passed on by hand.
// Restoring the default action and raising again makes vorn-cc end by the same signal, so its
// parent sees the true cause.
extern "C" void forwardSignal(int Signal) {
  for (volatile sig_atomic_t &G : ForwardGroups)
    if (G > 0)
      ::kill(-pid_t(G), Signal);
  ::signal(Signal, SIG_DFL);
  ::raise(Signal);
}

void forwardSignalsTo(pid_t Group) {
  for (volatile sig_atomic_t &G : ForwardGroups)
    if (G == 0) {
      G = Group;
      break;
    }
  for (int S : {SIGINT, SIGTERM, SIGHUP})
    ::signal(S, forwardSignal);
}

void stopForwardingTo(pid_t Group) {
  for (volatile sig_atomic_t &G : ForwardGroups)
    if (G == Group)
      G = 0;
}

// The views point into Compiler and Args, which must outlive the result.
std::vector<std::string_view> argvOf(const std::string &Compiler,
                                     const std::vector<std::string> &Args) {
  std::vector<std::string_view> Argv{Compiler};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  return Argv;
}

} // namespace

Expected<std::unique_ptr<CompilerRun>> CompilerRun::start(const std::string &Compiler,
                                                         const std::vector<std::string> &Args) {
  // Owned from here on, so an early return runs the destructor, which removes the files made so
  // far.
  std::unique_ptr<CompilerRun> R(new CompilerRun);
  Expected<std::string> Out = createTempFile();
  if (!Out)
    return Out.takeError();
  R->OutPath = *Out;
  Expected<std::string> Err = createTempFile();
  if (!Err)
    return Err.takeError();
  R->ErrPath = *Err;
  std::vector<std::string_view> Argv = argvOf(Compiler, Args);
  std::optional<std::string_view> Redirects[3] = {std::nullopt, R->OutPath, R->ErrPath};
  std::string Message;
  bool Failed = false;
  // Its own process group, not its own session: the compilation stays in the
  // caller's session and so in the caller's share of the processors.
  R->Process = sys::ExecuteNoWait(Compiler, Argv, std::nullopt, Redirects, 0, &Message, &Failed,
                                  nullptr, /*DetachProcess=*/false, /*NewProcessGroup=*/true);
  if (Failed || R->Process.Pid == 0)
    return createStringError(std::errc::no_such_process,
                             "cannot run '" + Compiler + "': " + Message);
  // Set only after a successful launch: with a Pid of 0, abandon would call kill with 0 and hit
  // vorn-cc's own group.
  R->Running = true;
  forwardSignalsTo(R->Process.Pid);
  return R;
}

CompilerRun::~CompilerRun() {
  abandon();
  if (!OutPath.empty())
    ::unlink(OutPath.c_str());
  if (!ErrPath.empty())
    ::unlink(ErrPath.c_str());
}

Expected<CapturedRun> CompilerRun::finish() {
  std::string Message;
  CapturedRun R;
  R.ExitCode = sys::Wait(Process, std::nullopt, &Message).ReturnCode;
  Running = false;
  stopForwardingTo(Process.Pid);
  if (R.ExitCode < 0)
    return createStringError(std::errc::no_such_process, "waiting for the compiler: " + Message);
  // Both files are read before either result is checked, so a failure on one still removes the
  // other.
  Expected<std::string> OutText = readAndRemove(OutPath);
  Expected<std::string> ErrText = readAndRemove(ErrPath);
  // Cleared so that the destructor does not unlink names another process may have taken since.
  OutPath.clear();
  ErrPath.clear();
  if (!OutText) {
    consumeError(ErrText.takeError());
    return OutText.takeError();
  }
  if (!ErrText)
    return ErrText.takeError();
  R.Stdout = std::move(*OutText);
  R.Stderr = std::move(*ErrText);
  return R;
}

void CompilerRun::abandon() {
  // After finish the child is already reaped and its number may belong to another process, so no
  // signal may be sent.
  if (!Running)
    return;
  ::kill(-Process.Pid, SIGKILL);
  (void)sys::Wait(Process, std::nullopt);
  Running = false;
  stopForwardingTo(Process.Pid);
}

Expected<CapturedRun> runCaptured(const std::string &Compiler,
                                  const std::vector<std::string> &Args) {
  Expected<std::unique_ptr<CompilerRun>> Run = CompilerRun::start(Compiler, Args);
  if (!Run)
    return Run.takeError();
  return (*Run)->finish();
}

Error execCompiler(const std::string &Compiler, const std::vector<std::string> &Args) {
  std::vector<char *> Argv;
  Argv.push_back(const_cast<char *>(Compiler.c_str()));
  for (const std::string &A : Args)
    Argv.push_back(const_cast<char *>(A.c_str()));
  // execv finds the end of the arguments by this null pointer.
  Argv.push_back(nullptr);
  ::execv(Compiler.c_str(), Argv.data());
  return createStringError(std::error_code(errno, std::generic_category()),
                           "cannot run '" + Compiler + "'");
}

int runInherited(const std::string &Compiler, const std::vector<std::string> &Args) {
  std::vector<std::string_view> Argv = argvOf(Compiler, Args);
  return sys::ExecuteAndWait(Compiler, Argv);
}

// A write may take only part of the data, so the loop goes on with the rest; an error other than
// EINTR drops what is left without a report.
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
