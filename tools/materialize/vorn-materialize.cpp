// vorn-materialize: writes a stored tree back out as directories and object
// files. Leaves are MC-CAS graphs, serialized back to the object file bytes
// they were ingested from.
#include "vorn/cas/BuiltinCAS.h"
#include "vorn/cas/ObjectStore.h"
#include "vorn/cas/TreeSchema.h"
#include "vorn/mccas/MCSchema.h"
#include "vorn/support/CommandLine.h"
#include "vorn/support/Error.h"
#include "vorn/support/FileOutputBuffer.h"
#include "vorn/support/FileSystem.h"
#include "vorn/support/Path.h"
#include "vorn/support/raw_ostream.h"

#include <cstring>
#include <memory>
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

Error materializeEntry(ObjectStore &CAS, const NamedTreeEntry &Entry,
                       std::optional<TreeProxy> /*Tree*/) {
  if (Entry.getKind() != TreeEntryKind::Regular && Entry.getKind() != TreeEntryKind::Tree)
    return createStringError("found non-regular entry: " + std::string(Entry.getName()),
                             inconvertibleErrorCode());

  std::string_view Name = Entry.getName();
  if (Name.size() >= CASIDSuffix.size() && Name.ends_with(CASIDSuffix))
    Name.remove_suffix(CASIDSuffix.size());
  if (isUnsafeEntryName(Name))
    return createStringError("unsafe entry name: " + std::string(Entry.getName()),
                             inconvertibleErrorCode());

  std::string Path = OutputPrefix;
  Path.reserve(256);
  sys::path::append(Path, sys::path::Style::native, Name);

  if (Entry.isTree()) {
    // Whatever already exists at the path is taken as the directory; writing
    // below it reports any mismatch.
    if (!sys::fs::access(Path, sys::fs::AccessMode::Exist))
      return Error::success();
    return errorCodeToError(sys::fs::create_directory(Path, /*IgnoreExisting=*/true,
                                                      sys::fs::owner_all | sys::fs::group_all));
  }

  Expected<ObjectProxy> Object = CAS.getProxy(Entry.getRef());
  if (!Object)
    return Object.takeError();

  std::vector<char> Bytes;
  Bytes.reserve(50);
  {
    mccasformats::v1::MCSchema Schema(CAS);
    raw_svector_ostream OS(Bytes);
    if (Error E = Schema.serializeObjectFile(*Object, OS))
      return E;
  }

  Expected<std::unique_ptr<FileOutputBuffer>> Output =
      FileOutputBuffer::create(Path, Bytes.size(), 0);
  if (!Output)
    return Output.takeError();
  if (!Bytes.empty())
    std::memcpy((*Output)->getBufferStart(), Bytes.data(), Bytes.size());
  return (*Output)->commit();
}

} // namespace

int main(int argc, char **argv) {
  ExitOnError ExitOnErr(std::string(argv[0]) + ": ", 1);
  RegisterGRPCCAS RegisterRemote;
  cl::ParseCommandLineOptions(argc, argv, "");

  std::shared_ptr<ObjectStore> CAS = ExitOnErr(createCASFromIdentifier(CASPath.getValue()));
  if (Inputs.empty())
    return 0;

  // Only the first input is read; later ones are ignored, valid or not.
  const std::string &Input = Inputs.front();
  ExitOnError InputErr("vorn-materialize: " + Input + ": ", 1);
  CASID ID = InputErr(CAS->parseID(Input));
  ObjectProxy Root = InputErr(CAS->getProxy(ID));
  TreeSchema Schema(*CAS);
  InputErr(Schema.walkFileTreeRecursively(
      *CAS, Root.getRef(), [&](const NamedTreeEntry &Entry, std::optional<TreeProxy> Tree) {
        return materializeEntry(*CAS, Entry, std::move(Tree));
      }));
  return 0;
}
