// vorn-ingest: stores object files in a CAS as MC-CAS graphs, one line
// "<CAS ID> <path>" per file in input order, optionally with one tree over
// all of them (its CAS ID on the last line).
#include "InputList.h"
#include "Progress.h"

#include "vorn/cas/BuiltinCAS.h"
#include "vorn/cas/HierarchicalTreeBuilder.h"
#include "vorn/cas/ObjectStore.h"
#include "vorn/mccas/MCSchema.h"
#include "vorn/mccas/ObjectFileIngest.h"
#include "vorn/cas/Version.h"
#include "vorn/support/Allocator.h"
#include "vorn/support/CommandLine.h"
#include "vorn/support/Error.h"
#include "vorn/support/FileOutputBuffer.h"
#include "vorn/support/FileSystem.h"
#include "vorn/support/ThreadPool.h"
#include "vorn/support/raw_ostream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace vorn;
using namespace vorn::cas;
using namespace vorn::ingest;

namespace {

cl::opt<std::string> CASPath("cas", cl::desc("Path to CAS on disk."), cl::value_desc("dir"),
                             cl::Required);
cl::list<std::string> Inputs(cl::Positional, cl::desc("Object files and directories"),
                             cl::value_desc("input"), cl::OneOrMore);
cl::opt<bool> BuildTree("tree", cl::desc("store one tree over all inputs; its CAS ID is the "
                                         "last line"));
cl::opt<bool> WriteCASIDFiles("casid-file",
                              cl::desc("also write each object's CAS ID to <input>.casid"));
cl::opt<bool> PrintStats("stats", cl::desc("print the raw bytes read and the store's growth to "
                                           "standard error"));
cl::opt<bool> SkipUnsupported("skip-unsupported",
                              cl::desc("skip files below a directory given that are not object "
                                       "files (each is listed on standard error)"));
cl::opt<unsigned> Jobs("j", cl::desc("files ingested in parallel (0: one per core)"),
                       cl::init(0u));

constexpr std::string_view Banner = "vorn-ingest: ";

/// What became of one file.
struct IngestResult {
  std::optional<ObjectRef> Ref;
  uint64_t RawBytes = 0;
  std::string Problem;
  bool Unsupported = false; // not an object file at all
};

/// Message without the leading "<path>: " that the output line prints once.
std::string withoutLead(std::string Message, const std::string &Path) {
  std::string Lead = Path + ": ";
  if (Message.starts_with(Lead))
    Message.erase(0, Lead.size());
  return Message;
}

/// Bytes the store holds; 0 for stores that do not say.
uint64_t storageSize(ObjectStore &CAS, const ExitOnError &ExitOnErr) {
  return ExitOnErr(CAS.getStorageSize()).value_or(0);
}

/// Bytes of the stored objects' records, without writers' reserved space.
uint64_t recordBytes(ObjectStore &CAS, const ExitOnError &ExitOnErr) {
  return ExitOnErr(CAS.getRecordBytes()).value_or(0);
}

Error writeCASIDFile(const std::string &InputPath, const CASID &ID) {
  std::string Text = ID.toString() + "\n";
  Expected<std::unique_ptr<FileOutputBuffer>> Out =
      FileOutputBuffer::create(InputPath + ".casid", Text.size());
  if (!Out)
    return Out.takeError();
  std::memcpy((*Out)->getBufferStart(), Text.data(), Text.size());
  return (*Out)->commit();
}

IngestResult ingestOne(mccasformats::v1::MCSchema &Schema, const InputFile &File,
                       Progress &Meter) {
  IngestResult R;
  Expected<std::vector<char>> Bytes = sys::fs::readFile(File.Path);
  if (!Bytes) {
    // The message names the path already; keep only what is wrong.
    R.Problem = errorToErrorCode(Bytes.takeError()).message();
    Meter.fileDone(0);
    return R;
  }
  std::string_view Data(Bytes->data(), Bytes->size());
  if (File.Walked) {
    // Below a directory, a file that is no object file at all is told apart
    // from a damaged object file: --skip-unsupported may skip the former.
    if (Error E = mccasformats::v1::checkStorableObjectFile(Data, File.Path)) {
      R.Problem = withoutLead(toString(std::move(E)), File.Path);
      R.Unsupported = true;
      Meter.fileDone(0);
      return R;
    }
  }
  Expected<ObjectProxy> Root = mccasformats::v1::ingestObjectFile(Schema, Data, File.Path);
  Meter.fileDone(Bytes->size());
  R.RawBytes = Bytes->size();
  if (!Root) {
    // The schema's messages start with the name given; it is printed once.
    R.Problem = withoutLead(toString(Root.takeError()), File.Path);
    return R;
  }
  if (WriteCASIDFiles) {
    if (Error E = writeCASIDFile(File.Path, Root->getID())) {
      R.Problem = toString(std::move(E));
      return R;
    }
  }
  R.Ref = Root->getRef();
  return R;
}

} // namespace

int main(int argc, char **argv) {
  ExitOnError ExitOnErr(std::string(Banner), 1);
  RegisterGRPCCAS RegisterRemote;
  cl::SetVersionText(cas::getVersionText());
  cl::ParseCommandLineOptions(argc, argv, "Stores object files in a CAS.\n");

  std::shared_ptr<ObjectStore> CAS = ExitOnErr(createCASFromIdentifier(CASPath.getValue()));
  // The schema's caches hold a great many small allocations; freeing them
  // one by one after the last file took a tenth of a parallel run's time.
  // The schema is left to the end of the process instead (held here, so it
  // is still reachable), and nothing uses it after main returns.
  static mccasformats::v1::MCSchema *KeptSchema = nullptr;
  KeptSchema = new mccasformats::v1::MCSchema(*CAS);
  mccasformats::v1::MCSchema &Schema = *KeptSchema;
  ExitOnErr(Schema.checkUsable());
  uint64_t SizeBefore = PrintStats ? storageSize(*CAS, ExitOnErr) : 0;
  uint64_t RecordsBefore = PrintStats ? recordBytes(*CAS, ExitOnErr) : 0;

  keepFreedMemoryForReuse();
  std::vector<InputFile> Files = collectInputFiles(Inputs);
  if (BuildTree) {
    // Found before anything is stored: a clash would only fail the tree at
    // the end, after every object had been ingested.
    std::vector<std::string> Clashes = findTreeNameClashes(Files);
    for (const std::string &Clash : Clashes)
      errs() << Banner << Clash << "\n";
    if (!Clashes.empty())
      return 1;
  }

  Progress Meter(Progress::isTerminal(STDERR_FILENO), Files.size(),
                 Progress::sharesTerminalWithStandardError(STDOUT_FILENO));
  std::vector<std::shared_future<IngestResult>> Pending(Files.size());
  StdThreadPool Pool(hardware_concurrency(Jobs));
  // Largest first: the work then ends evenly across the workers. Results are
  // still reported in input order.
  std::vector<size_t> StartOrder(Files.size());
  std::iota(StartOrder.begin(), StartOrder.end(), size_t(0));
  std::stable_sort(StartOrder.begin(), StartOrder.end(),
                   [&](size_t A, size_t B) { return Files[A].Size > Files[B].Size; });
  for (size_t I : StartOrder) {
    if (!Files[I].Problem.empty())
      continue;
    Pending[I] = Pool.async([&, I] { return ingestOne(Schema, Files[I], Meter); });
  }

  // Results are reported in input order as soon as each one is known, so a
  // slow file holds back only the lines after it.
  bool Failed = false;
  uint64_t StoredFiles = 0, RawBytes = 0;
  HierarchicalTreeBuilder Tree;
  for (size_t I = 0; I != Files.size(); ++I) {
    const InputFile &File = Files[I];
    IngestResult R;
    if (File.Problem.empty()) {
      R = Pending[I].get();
    } else {
      R.Problem = File.Problem;
      R.Unsupported = File.Unsupported;
      Meter.fileDone(0);
    }
    bool Skip = R.Unsupported && SkipUnsupported;
    Meter.withLineCleared(
        [&] {
          if (!R.Ref) {
            Failed |= !Skip;
            outs().flush();
            errs() << Banner << File.Path << ": " << R.Problem
                   << (Skip                ? ", skipped"
                       : R.Unsupported ? " (--skip-unsupported skips such files)"
                                           : "")
                   << "\n";
            return;
          }
          outs() << CAS->getID(*R.Ref) << " " << File.Path << "\n";
          outs().flush();
        },
        /*ToStandardError=*/!R.Ref);
    if (!R.Ref)
      continue;
    ++StoredFiles;
    RawBytes += R.RawBytes;
    if (BuildTree)
      Tree.push(*R.Ref, TreeEntryKind::Regular, File.TreeName);
  }
  Pool.wait();
  Meter.finish();

  if (BuildTree && !Failed) {
    ObjectProxy Root = ExitOnErr(Tree.create(*CAS));
    outs() << Root.getID() << "\n";
    outs().flush();
  }
  if (PrintStats) {
    // Growth, not size: the store may hold other data, and objects already
    // stored cost nothing.
    uint64_t SizeAfter = storageSize(*CAS, ExitOnErr);
    uint64_t Growth = SizeAfter > SizeBefore ? SizeAfter - SizeBefore : 0;
    uint64_t RecordsAfter = recordBytes(*CAS, ExitOnErr);
    uint64_t Stored = RecordsAfter > RecordsBefore ? RecordsAfter - RecordsBefore : 0;
    auto Percent = [&](uint64_t N) {
      return RawBytes ? 100.0 * static_cast<double>(N) / static_cast<double>(RawBytes) : 0.0;
    };
    // Records are what the objects cost; the file figure also counts space
    // reserved for writers that later stores fill.
    char Line[300];
    std::snprintf(Line, sizeof(Line),
                  "%llu files, %llu raw bytes, stored %llu record bytes (%.1f%% of raw), "
                  "store grew %llu bytes (%.1f%% of raw)",
                  static_cast<unsigned long long>(StoredFiles),
                  static_cast<unsigned long long>(RawBytes), static_cast<unsigned long long>(Stored),
                  Percent(Stored), static_cast<unsigned long long>(Growth), Percent(Growth));
    errs() << Banner << "stats: " << Line << "\n";
  }
  return Failed ? 1 : 0;
}
