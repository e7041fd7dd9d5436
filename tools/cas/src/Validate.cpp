// validate [--deep]: one line per problem found, exit 1 if any.
#include "Commands.h"

#include "vorn/cas/ondisk/UnifiedOnDiskCache.h"
#include "vorn/support/raw_ostream.h"

namespace vorn::cas::tool {

Expected<int> runValidate(Session &S, const CommandArgs &A) {
  Expected<ondisk::UnifiedOnDiskCache *> Disk = S.requireDisk("validate");
  if (!Disk)
    return Disk.takeError();
  size_t Problems = 0;
  handleAllErrors((*Disk)->validate(A.Deep), [&](const ErrorInfoBase &E) {
    // A message may span lines; each line is one problem.
    std::string Text = E.message();
    size_t Start = 0;
    while (Start < Text.size()) {
      size_t End = Text.find('\n', Start);
      if (End == std::string::npos)
        End = Text.size();
      if (End > Start) {
        outs() << Text.substr(Start, End - Start) << "\n";
        ++Problems;
      }
      Start = End + 1;
    }
  });
  if (Problems)
    return ExitFailed;
  outs() << "valid" << (A.Deep ? " (digests checked)" : "") << "\n";
  return ExitOK;
}

} // namespace vorn::cas::tool
