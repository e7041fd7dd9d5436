#include "CachedCompile.h"

#include "Arguments.h"
#include "CacheKeys.h"
#include "CacheStore.h"
#include "CompileResult.h"
#include "CompilerIdentity.h"
#include "CompilerLookup.h"
#include "CompilerProcess.h"
#include "Diagnostics.h"
#include "DirectMode.h"
#include "Outputs.h"
#include "Statistics.h"
#include "TemporaryOutputs.h"

#include "vorn/support/FileSystem.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace vorn::cc {

namespace {

// At most one "vorn-cc: ..." line per invocation.
class Reporter {
public:
  void report(Error E) { report(toString(std::move(E))); }
  void report(const std::string &What) {
    if (Reported)
      return;
    Reported = true;
    std::string Line = "vorn-cc: " + What + "\n";
    writeAll(STDERR_FILENO, Line);
  }

private:
  bool Reported = false;
};

// The compilation started beside the preprocessor on a direct-mode miss: it
// writes to temporary names and its outputs move into place only when the
// preprocessed lookup misses too; a hit abandons it.
struct Speculation {
  TemporaryOutputs Outputs; // 0: the object, 1: the dependency file
  std::unique_ptr<CompilerRun> Run;
};

class CachedCompile {
public:
  CachedCompile(const Invocation &Inv, std::string Compiler)
      : Inv(Inv), Compiler(std::move(Compiler)) {}

  int run();

private:
  // Counting: a statistics failure is a cache failure, reported, not fatal.
  void count(std::string_view Name) {
    if (!Directory.empty())
      if (Error E = stats::bump(Directory, Name))
        Report.report(std::move(E));
  }
  // Runs the compiler as if vorn-cc were not there, counting a failure.
  int compileWithoutCache() {
    int Code = runInherited(Compiler, Inv.Arguments);
    if (Code != 0)
      count(stats::CompileFailed);
    return Code < 0 ? 127 : Code;
  }
  // The cache failed before the compiler ran.
  int fallBack(Error E) {
    Report.report(std::move(E));
    count(stats::CacheError);
    return compileWithoutCache();
  }
  // Replays a result; false (reported) when the entry cannot be used.
  bool replay(const cas::CASID &ID) {
    Expected<CompileResult> R = loadResult(Store, ID);
    if (!R) {
      Report.report(R.takeError());
      count(stats::CacheError);
      return false;
    }
    if (Error E = replayOutputs(C, *R)) {
      Report.report(std::move(E));
      count(stats::CacheError);
      return false;
    }
    return true;
  }
  void recordDirectEntry(const cas::CASID &Result);
  std::unique_ptr<Speculation> startSpeculation();
  Expected<CapturedRun> finishSpeculation(Speculation &S, bool &Moved);
  int compileAndStore(const Key &PreprocessedKey, std::unique_ptr<Speculation> S);
  int storeCompiled(const Key &PreprocessedKey, const CapturedRun &Run);

  const Invocation &Inv;
  std::string Compiler;
  Reporter Report;
  std::string Directory;
  CacheStore Store;
  Compilation C;
  std::string Identity, WorkingDirectory, SourceBytes;
  Key DirectKey{};
  std::vector<std::string> Includes;
  struct timespec Start {};
  // Found uncacheable only once the compiler's input was read: it compiles
  // as a miss would, and nothing is stored.
  std::optional<Uncacheable> Refusal;
};

void CachedCompile::recordDirectEntry(const cas::CASID &Result) {
  if (!C.Preprocessed)
    return;
  Expected<DirectRecord> Done =
      recordDirect(Store, DirectKey, C.Source, SourceBytes, Includes, Result, Start);
  if (!Done) {
    Report.report(Done.takeError());
    count(stats::CacheError);
  } else if (*Done != DirectRecord::Recorded) {
    count(stats::DirectOff);
  }
}

std::unique_ptr<Speculation> CachedCompile::startSpeculation() {
  auto S = std::make_unique<Speculation>();
  Expected<std::string> Object = S->Outputs.besides(C.Object);
  if (!Object) {
    // The compiler reports an unwritable output its own way, later.
    consumeError(Object.takeError());
    return nullptr;
  }
  std::vector<std::string> Args = C.ArgumentsWithoutOutputs;
  std::vector<std::string> Colours = colourArguments(C);
  Args.insert(Args.end(), Colours.begin(), Colours.end());
  Args.insert(Args.end(), {"-o", *Object});
  if (C.DependencyFile) {
    Expected<std::string> Deps = S->Outputs.besides(*C.DependencyFile);
    if (!Deps) {
      consumeError(Deps.takeError());
      return nullptr;
    }
    // -MT writes its text as it is: the target the caller's options name.
    Args.insert(Args.end(), {"-MF", *Deps, "-MT", C.DependencyTarget});
  }
  Expected<std::unique_ptr<CompilerRun>> Run = CompilerRun::start(Compiler, Args);
  if (!Run) {
    consumeError(Run.takeError());
    return nullptr;
  }
  S->Run = std::move(*Run);
  return S;
}

// Waits for the speculative compilation; on success its outputs move into
// place (Moved). A failed one is left for the caller to run again as the
// caller wrote it, so its messages name the caller's files.
Expected<CapturedRun> CachedCompile::finishSpeculation(Speculation &S, bool &Moved) {
  Moved = false;
  Expected<CapturedRun> Run = S.Run->finish();
  if (!Run || Run->ExitCode != 0)
    return Run;
  if (C.DependencyFile)
    if (Error E = S.Outputs.moveInto(1, *C.DependencyFile))
      return E;
  if (Error E = S.Outputs.moveInto(0, C.Object))
    return E;
  Moved = true;
  return Run;
}

int CachedCompile::compileAndStore(const Key &PreprocessedKey, std::unique_ptr<Speculation> S) {
  if (S) {
    bool Moved = false;
    Expected<CapturedRun> Run = finishSpeculation(*S, Moved);
    if (!Run)
      Report.report(Run.takeError());
    if (!Run || !Moved) {
      S.reset();
      return compileWithoutCache();
    }
    return storeCompiled(PreprocessedKey, *Run);
  }
  std::vector<std::string> Args = Inv.Arguments;
  std::vector<std::string> Colours = colourArguments(C);
  Args.insert(Args.end(), Colours.begin(), Colours.end());
  Expected<CapturedRun> Run = runCaptured(Compiler, Args);
  if (!Run)
    return fallBack(Run.takeError());
  return storeCompiled(PreprocessedKey, *Run);
}

int CachedCompile::storeCompiled(const Key &PreprocessedKey, const CapturedRun &Run) {
  writeAll(STDOUT_FILENO, Run.Stdout);
  writeAll(STDERR_FILENO, diagnosticsForCaller(C, Run.Stderr));
  if (Run.ExitCode != 0) {
    // A failed compilation is never cached.
    count(stats::CompileFailed);
    return Run.ExitCode;
  }
  if (Refusal) {
    count(std::string(stats::UncacheablePrefix) + std::string(uncacheableName(*Refusal)));
    return 0;
  }
  count(stats::Miss);
  Expected<CompileResult> Outputs = collectOutputs(C, Run);
  if (!Outputs) {
    Report.report(Outputs.takeError());
    count(stats::CacheError);
    return 0;
  }
  Expected<StoredResult> Result = storeResult(Store, *Outputs, C.Object);
  if (!Result) {
    Report.report(Result.takeError());
    count(stats::CacheError);
    return 0;
  }
  if (Error E = Store.Actions->put(PreprocessedKey, Result->ID)) {
    // Another result for the same key came first and stays.
    consumeError(std::move(E));
  } else {
    std::pair<std::string_view, uint64_t> Held[] = {
        {stats::StoredObjects, 1},
        {stats::StoredObjectBytes, Outputs->Object.size()},
        {stats::StoredAsBlockGraphs, Result->ObjectAsBlockGraph ? 1 : 0}};
    if (Error SE = stats::add(Directory, Held))
      Report.report(std::move(SE));
  }
  recordDirectEntry(Result->ID);
  return 0;
}

int CachedCompile::run() {
  Classification K = classifyArguments(Inv.Arguments);
  // These make the compiler write a dependency file the cache does not know.
  if (std::getenv("DEPENDENCIES_OUTPUT") || std::getenv("SUNPRO_DEPENDENCIES"))
    K = Refused{Uncacheable::ExtraOutputs, "DEPENDENCIES_OUTPUT"};
  Expected<std::string> Dir = cacheDirectory(Inv.CasOption);
  if (!Dir) {
    Report.report(Dir.takeError());
    return compileWithoutCache();
  }
  Directory = *Dir;
  if (const Refused *R = std::get_if<Refused>(&K)) {
    (void)sys::fs::create_directories(Directory); // counting reports a failure
    count(std::string(stats::UncacheablePrefix) + std::string(uncacheableName(R->Reason)));
    if (Error E = execCompiler(Compiler, Inv.Arguments))
      Report.report(std::move(E));
    return 127;
  }
  C = std::get<Compilation>(std::move(K));

  // A remote store that fails is left for the rest of the call, said once.
  Expected<CacheStore> Opened =
      openCacheStore(Directory, remoteIdentifier(Inv.RemoteOption), [this](Error E) {
        Report.report("remote store not used, working locally: " + toString(std::move(E)));
      });
  if (!Opened)
    return fallBack(Opened.takeError());
  Store = std::move(*Opened);
  Expected<std::string> Id = compilerIdentity(Store, Compiler);
  if (!Id)
    return fallBack(Id.takeError());
  Identity = std::move(*Id);
  if (std::error_code EC = sys::fs::current_path(WorkingDirectory))
    return fallBack(createStringError(EC, "cannot read the working directory"));
  Expected<std::vector<char>> Source = sys::fs::readFile(C.Source);
  if (!Source) {
    // The compiler reports an unreadable source its own way.
    consumeError(Source.takeError());
    return compileWithoutCache();
  }
  SourceBytes.assign(Source->begin(), Source->end());
  ::clock_gettime(CLOCK_REALTIME, &Start);

  DirectKey = directKey(Identity, C, WorkingDirectory, SourceBytes);
  if (C.Preprocessed) {
    Expected<std::optional<cas::CASID>> Found = findDirect(Store, DirectKey);
    if (!Found)
      return fallBack(Found.takeError());
    if (*Found) {
      if (replay(**Found)) {
        count(stats::HitDirect);
        return 0;
      }
      return compileWithoutCache();
    }
  }

  std::string Preprocessed;
  std::unique_ptr<Speculation> Spec;
  if (C.Preprocessed) {
    Spec = startSpeculation();
    std::vector<std::string> Args = C.PreprocessorArguments;
    Args.push_back("-E");
    Args.push_back(C.Source);
    Expected<CapturedRun> Run = runCaptured(Compiler, Args);
    if (!Run) {
      Spec.reset();
      return fallBack(Run.takeError());
    }
    // A source the preprocessor refuses fails to compile too: the compiler
    // gives its own messages.
    if (Run->ExitCode != 0) {
      Spec.reset();
      return compileWithoutCache();
    }
    Preprocessed = std::move(Run->Stdout);
    Includes = includedFiles(Preprocessed, C.Source);
  }
  std::string_view CompilerInput = C.Preprocessed ? Preprocessed : SourceBytes;
  Key PreprocessedKey = preprocessedKey(Identity, C, WorkingDirectory, CompilerInput);
  if (readsFilesOutsideTheKey(CompilerInput)) {
    Refusal = Uncacheable::AssemblerInclude;
    return compileAndStore(PreprocessedKey, std::move(Spec));
  }
  Expected<std::optional<cas::CASID>> Found = Store.Actions->get(PreprocessedKey);
  if (!Found) {
    Spec.reset();
    return fallBack(Found.takeError());
  }
  if (*Found) {
    Spec.reset();
    if (!replay(**Found))
      return compileWithoutCache();
    count(C.Preprocessed ? stats::HitPreprocessed : stats::HitDirect);
    recordDirectEntry(**Found);
    return 0;
  }
  return compileAndStore(PreprocessedKey, std::move(Spec));
}

} // namespace

int runThroughCache(const Invocation &Inv) {
  Expected<std::string> Compiler = findCompiler(Inv.CompilerName, Inv.SelfPath);
  if (!Compiler) {
    std::string Line = "vorn-cc: " + toString(Compiler.takeError()) + "\n";
    writeAll(STDERR_FILENO, Line);
    return 127;
  }
  CachedCompile Run(Inv, *Compiler);
  return Run.run();
}

} // namespace vorn::cc
