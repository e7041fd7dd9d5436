// cat ID: the object's data bytes, as they are, to standard output.
#include "Commands.h"

#include "vorn/support/raw_ostream.h"

namespace vorn::cas::tool {

Expected<int> runCat(Session &S, const CommandArgs &A) {
  Expected<ObjectProxy> Object = S.loadObject(A.Words[0]);
  if (!Object)
    return Object.takeError();
  outs() << Object->getData();
  return ExitOK;
}

} // namespace vorn::cas::tool
