// size ID: the object's data size in bytes and its reference count.
#include "Commands.h"

#include "vorn/support/raw_ostream.h"

namespace vorn::cas::tool {

Expected<int> runSize(Session &S, const CommandArgs &A) {
  Expected<ObjectProxy> Object = S.loadObject(A.Words[0]);
  if (!Object)
    return Object.takeError();
  outs() << Object->getData().size() << " bytes, " << Object->getNumReferences()
         << (Object->getNumReferences() == 1 ? " reference" : " references") << "\n";
  return ExitOK;
}

} // namespace vorn::cas::tool
