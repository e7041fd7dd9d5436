// limit [SIZE|none]: shows or records the store's size limit, which every
// later opening without a limit of its own honours.
#include "Commands.h"
#include "vorn/support/SizeText.h"

#include "vorn/cas/ondisk/UnifiedOnDiskCache.h"
#include "vorn/support/raw_ostream.h"

namespace vorn::cas::tool {

Expected<int> runLimit(Session &S, const CommandArgs &A) {
  if (Error E = S.requireDisk("limit").takeError())
    return E;
  using ondisk::UnifiedOnDiskCache;
  if (A.Words.empty()) {
    Expected<std::optional<uint64_t>> Limit = UnifiedOnDiskCache::readRecordedSizeLimit(S.Spec);
    if (!Limit)
      return Limit.takeError();
    outs() << (*Limit ? formatSize(**Limit) : std::string("none")) << "\n";
    return ExitOK;
  }
  std::optional<uint64_t> Limit;
  if (A.Words[0] != "none") {
    Expected<uint64_t> Bytes = parseSize(A.Words[0]);
    if (!Bytes)
      return Bytes.takeError();
    Limit = *Bytes;
  }
  if (Error E = UnifiedOnDiskCache::recordSizeLimit(S.Spec, Limit))
    return E;
  outs() << "size limit: " << (Limit ? formatSize(*Limit) : std::string("none")) << "\n";
  return ExitOK;
}

} // namespace vorn::cas::tool
