// refs ID: the object's references in order, one CAS ID a line.
#include "Commands.h"

#include "vorn/support/raw_ostream.h"

namespace vorn::cas::tool {

Expected<int> runRefs(Session &S, const CommandArgs &A) {
  Expected<ObjectProxy> Object = S.loadObject(A.Words[0]);
  if (!Object)
    return Object.takeError();
  if (Error E = Object->forEachReference([&](ObjectRef Ref) -> Error {
        outs() << S.CAS->getID(Ref) << "\n";
        return Error::success();
      }))
    return E;
  return ExitOK;
}

} // namespace vorn::cas::tool
