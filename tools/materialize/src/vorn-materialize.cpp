// vorn-materialize: writes a stored tree back out as directories and object
// files. Leaves are MC-CAS graphs, serialized back to the object file bytes
// they were ingested from. Nothing is written through a symbolic link found
// below the output prefix (OutputTree).
#include "OutputTree.h"

#include "vorn/cas/BuiltinCAS.h"
#include "vorn/cas/ObjectStore.h"
#include "vorn/cas/TreeSchema.h"
#include "vorn/mccas/MCSchema.h"
#include "vorn/cas/Version.h"
#include "vorn/support/Allocator.h"
#include "vorn/support/CommandLine.h"
#include "vorn/support/Error.h"
#include "vorn/support/ThreadPool.h"
#include "vorn/support/raw_ostream.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace vorn;
using namespace vorn::cas;

namespace {

cl::opt<std::string> CASPath("cas", cl::desc("Path to CAS on disk."));
cl::list<std::string> Inputs(cl::Positional, cl::desc("Input object"), cl::ZeroOrMore);
// Accepted for command-line compatibility; the tool never writes to standard
// output.
cl::opt<bool> Silent("silent", cl::desc("only print final CAS ID"));
cl::opt<std::string> OutputPrefix("output-prefix", cl::desc("output object file prefix"),
                                  cl::init(std::string(".")));

enum InputKind { MaterializeObjects };
cl::opt<InputKind> Kind(cl::desc("choose input kind and action:"), cl::init(MaterializeObjects),
                        cl::values(clEnumValN(MaterializeObjects, "materialize-objects",
                                              "materialize objects from CAS tree")));

constexpr std::string_view CASIDSuffix = ".casid";

/// True when joining Name below the prefix could reach outside it: an
/// absolute name, a ".." component or an embedded NUL (which the file system
/// would cut the path at).
bool isUnsafeEntryName(std::string_view Name) {
  if (Name.find('\0') != std::string_view::npos)
    return true;
  if (!Name.empty() && Name.front() == '/')
    return true;
  size_t Start = 0;
  while (Start <= Name.size()) {
    size_t End = Name.find('/', Start);
    if (End == std::string_view::npos)
      End = Name.size();
    if (Name.substr(Start, End - Start) == "..")
      return true;
    Start = End + 1;
  }
  return false;
}

/// Materializes one tree: the walk runs on the calling thread and makes each
/// directory as it reaches it; leaves are rebuilt and written on a pool, each
/// from one buffer with one write. The error reported is that of the first
/// failing entry in walk order, and no leaf after it is started.
class Materializer {
public:
  Materializer(ObjectStore &CAS, std::string Prefix)
      : CAS(CAS), Schema(CAS), Output(std::move(Prefix)) {}

  Error run(ObjectRef Root) {
    TreeSchema Trees(CAS);
    Error WalkError = Trees.walkFileTreeRecursively(
        CAS, Root, [&](const NamedTreeEntry &Entry, std::optional<TreeProxy>) {
          return visit(Entry);
        });
    Pool.wait();
    // A leaf that failed before the walk stopped comes first in walk order.
    std::lock_guard<std::mutex> Guard(Lock);
    if (LeafError) {
      consumeError(std::move(WalkError));
      return std::move(LeafError);
    }
    return WalkError;
  }

private:
  Error visit(const NamedTreeEntry &Entry) {
    if (Entry.getKind() != TreeEntryKind::Regular && Entry.getKind() != TreeEntryKind::Tree)
      return createStringError("found non-regular entry: " + std::string(Entry.getName()),
                               inconvertibleErrorCode());

    std::string_view Name = Entry.getName();
    if (Name.size() >= CASIDSuffix.size() && Name.ends_with(CASIDSuffix))
      Name.remove_suffix(CASIDSuffix.size());
    if (isUnsafeEntryName(Name))
      return createStringError("unsafe entry name: " + std::string(Entry.getName()),
                               inconvertibleErrorCode());
    if (FirstFailed.load(std::memory_order_acquire) != NoFailure)
      return Error::success(); // the leaf error is reported once the walk ends
    if (Entry.isTree())
      return Output.makeDirectory(Name);

    size_t Index = NextIndex++;
    Pool.async([this, Index, Ref = Entry.getRef(), Path = std::string(Name)] {
      if (FirstFailed.load(std::memory_order_acquire) < Index)
        return;
      if (Error E = writeLeaf(Ref, Path))
        recordFailure(Index, std::move(E));
    });
    return Error::success();
  }

  Error writeLeaf(ObjectRef Ref, const std::string &Path) {
    Expected<ObjectProxy> Object = CAS.getProxy(Ref);
    if (!Object)
      return Object.takeError();
    // One buffer per worker, kept across leaves: its pages are faulted in
    // once, not zeroed afresh by the kernel for every file, and the object
    // is rebuilt in it directly.
    thread_local std::string Bytes;
    Bytes.clear();
    if (Error E = Schema.serializeObjectFile(*Object, Bytes))
      return E;
    return Output.writeFile(Path, Bytes);
  }

  void recordFailure(size_t Index, Error E) {
    std::lock_guard<std::mutex> Guard(Lock);
    if (Index < FirstFailed.load(std::memory_order_relaxed)) {
      consumeError(std::move(LeafError));
      LeafError = std::move(E);
      FirstFailed.store(Index, std::memory_order_release);
    } else {
      consumeError(std::move(E));
    }
  }

  static constexpr size_t NoFailure = SIZE_MAX;
  ObjectStore &CAS;
  // One for every leaf: what it keeps (rebuilt abbreviation sections and
  // decoded sets) is shared by the objects of a build.
  mccasformats::v1::MCSchema Schema;
  materialize::OutputTree Output;
  size_t NextIndex = 0;
  std::atomic<size_t> FirstFailed{NoFailure};
  std::mutex Lock;
  Error LeafError = Error::success();
  // Last: its destructor waits for the tasks that use the members above.
  StdThreadPool Pool;
};

} // namespace

int main(int argc, char **argv) {
  ExitOnError ExitOnErr(std::string(argv[0]) + ": ", 1);
  RegisterGRPCCAS RegisterRemote;
  cl::SetVersionText(cas::getVersionText());
  cl::ParseCommandLineOptions(argc, argv, "");

  keepFreedMemoryForReuse();
  std::shared_ptr<ObjectStore> CAS = ExitOnErr(createCASFromIdentifier(CASPath.getValue(), OpenMode::ExistingOnly));
  if (Inputs.empty())
    return 0;

  // Only the first input is read; later ones are ignored, valid or not.
  const std::string &Input = Inputs.front();
  ExitOnError InputErr("vorn-materialize: " + Input + ": ", 1);
  CASID ID = InputErr(CAS->parseID(Input));
  ObjectProxy Root = InputErr(CAS->getProxy(ID));
  InputErr(Materializer(*CAS, OutputPrefix).run(Root.getRef()));
  return 0;
}
