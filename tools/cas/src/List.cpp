// ls ID [-r]: a tree's entries, "<kind> <CAS ID>\t<name>" a line; with -r
// every entry below it too, named relative to it.
#include "Commands.h"
#include "ObjectKind.h"

#include "vorn/cas/TreeSchema.h"
#include "vorn/support/raw_ostream.h"

namespace vorn::cas::tool {

// Loads the object, refuses it unless it is a tree, and prints either its direct entries or, with
// Recursive set, everything below it.
Expected<int> runList(Session &S, const CommandArgs &A) {
  Expected<ObjectProxy> Object = S.loadObject(A.Words[0]);
  if (!Object)
    return Object.takeError();
  TreeSchema Trees(*S.CAS);
  // Tested before either walk, so that a block or plain node gets an error saying what it is
  // instead of a failure from inside the tree code.
  if (!Trees.isNode(*Object))
    return createStringError(std::errc::invalid_argument,
                             A.Words[0] + " is not a tree (it is " +
                                 ObjectKinds(*S.CAS).describe(*Object) + ")");
  // Print serves both walks: the flat one takes it directly, the recursive one through a lambda
  // that drops the TreeProxy argument.
  auto Print = [&](const NamedTreeEntry &Entry) -> Error {
    outs() << ObjectKinds::entryKindName(Entry.getKind()) << " " << S.CAS->getID(Entry.getRef())
           << "\t" << Entry.getName() << "\n";
    return Error::success();
  };
  if (A.Recursive) {
    if (Error E = Trees.walkFileTreeRecursively(
            *S.CAS, Object->getRef(),
            [&](const NamedTreeEntry &Entry, std::optional<TreeProxy>) { return Print(Entry); }))
      return E;
    return ExitOK;
  }
  Expected<TreeProxy> Tree = Trees.load(*Object);
  if (!Tree)
    return Tree.takeError();
  if (Error E = Trees.forEachTreeEntry(*Tree, Print))
    return E;
  return ExitOK;
}

} // namespace vorn::cas::tool
