// type ID: tree, object-file graph (with its target), object-file block, or
// plain node.
#include "Commands.h"
#include "ObjectKind.h"

#include "vorn/support/raw_ostream.h"

namespace vorn::cas::tool {

Expected<int> runType(Session &S, const CommandArgs &A) {
  Expected<ObjectProxy> Object = S.loadObject(A.Words[0]);
  if (!Object)
    return Object.takeError();
  outs() << ObjectKinds(*S.CAS).describe(*Object) << "\n";
  return ExitOK;
}

} // namespace vorn::cas::tool
