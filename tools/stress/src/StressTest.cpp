#include "vorn/stress/StressTest.h"

#include "vorn/cas/ActionCache.h"
#include "vorn/cas/BuiltinCAS.h"
#include "vorn/cas/ObjectStore.h"
#include "vorn/cas/ondisk/UnifiedOnDiskCache.h"
#include "vorn/stress/DataGenerator.h"
#include "vorn/stress/LockFileCheck.h"
#include "vorn/stress/Options.h"
#include "vorn/support/Error.h"
#include "vorn/support/FileSystem.h"
#include "vorn/support/Path.h"
#include "vorn/support/Program.h"
#include "vorn/support/raw_ostream.h"

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vorn::stress {

uint64_t saturatingMultiply(uint64_t A, uint64_t B) {
  if (A != 0 && B > std::numeric_limits<uint64_t>::max() / A)
    return std::numeric_limits<uint64_t>::max();
  return A * B;
}

namespace {

/// Starts Cfg.NumShards copies of the program in gen-data mode on the same
/// store and waits for them in start order; with Kill each gets one more
/// second and is then ended. Children report their own errors; their exit
/// codes do not change this run's result. A child that cannot be started is
/// an error (after the ones started are waited for): an iteration without its
/// writers would check nothing and pass.
Error runChildren(const Config &Cfg, std::string_view ProgramPath) {
  std::string Program(ProgramPath);
  std::vector<std::string> Args;
  Args.push_back(Program);
  Args.push_back("--gen-data");
  Args.push_back("--cas=" + CASPath.getValue());
  Cfg.appendArgs(Args);
  std::vector<std::string_view> ArgViews(Args.begin(), Args.end());

  std::vector<sys::ProcessInfo> Children;
  Children.reserve(Cfg.NumShards);
  std::string StartError;
  for (unsigned I = 0; I != Cfg.NumShards && StartError.empty(); ++I) {
    bool Failed = false;
    sys::ProcessInfo PI = sys::ExecuteNoWait(Program, ArgViews, std::nullopt, {}, 0, &StartError,
                                             &Failed);
    if (PI.Pid != 0 && !Failed)
      Children.push_back(PI);
    else if (StartError.empty())
      StartError = "no process started";
  }

  for (const sys::ProcessInfo &PI : Children) {
    if (Cfg.Kill) {
      sys::ProcessInfo Result = sys::Wait(PI, 1u);
      if (Result.ReturnCode != 0)
        errs() << "subprocess killed successfully\n";
    } else {
      (void)sys::Wait(PI, std::nullopt);
    }
  }
  if (!StartError.empty())
    return createStringError(std::errc::no_such_file_or_directory,
                             "cannot start a writer: " + StartError);
  return Error::success();
}

/// Anchors getMainExecutable to this program.
void mainExecutableAnchor() {}

} // namespace

void runIteration(const Config &Cfg, std::string_view ProgramPath) {
  ExitOnError ExitOnErr("vorn-stress: ");

  if (!KeepLog) {
    std::string LogPath = CASPath.getValue();
    sys::path::append(LogPath, "v1.log");
    (void)sys::fs::remove(LogPath, true);
  }

  cas::OnDiskDatabases Opened =
      ExitOnErr(cas::openOnDiskDatabases(CASPath.getValue(), cas::OpenMode::CreateIfMissing));
  auto &[Cache, CAS, AC] = Opened;
  ExitOnErr(CAS->setSizeLimit(saturatingMultiply(SizeLimit, uint64_t(1) << 20)));
  // The generation this instance holds open stays while it does; the
  // writers, killed or not, may only grow its files.
  const std::vector<std::string> Files = ExitOnErr(
      listStoreFiles(generationPath(CASPath.getValue(), Cache->getPrimaryGeneration())));
  const std::vector<uint64_t> SizesBefore = readFileSizes(Files, ExitOnErr);

  if (Cfg.Fork)
    ExitOnErr(runChildren(Cfg, ProgramPath));
  else
    fillData(*CAS, *AC, Cfg);

  ExitOnErr(checkNoFileShrank(Files, SizesBefore, readFileSizes(Files, ExitOnErr),
                              "after the iteration's writers"));
  ExitOnErr(CAS->validate(true));
  ExitOnErr(CAS->pruneStorageData());

  // The cache goes before the store it belongs to.
  AC.reset();
  CAS.reset();
}

void runIteration(const char *Argv0) {
  Config Cfg = Config::random(ForceKill);
  if (PrintConfig)
    Cfg.print();
  std::string ProgramPath;
  if (Cfg.Fork)
    ProgramPath = sys::fs::getMainExecutable(
        Argv0, reinterpret_cast<void *>(&mainExecutableAnchor));
  runIteration(Cfg, ProgramPath);
}

void runStressTest(const char *Argv0) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point Start = Clock::now();
  const uint64_t LimitNs = saturatingMultiply(Timeout, 1000000000);
  auto ElapsedNs = [&] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - Start).count());
  };
  while (ElapsedNs() < LimitNs)
    runIteration(Argv0);
}

} // namespace vorn::stress
