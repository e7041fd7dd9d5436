// hash FILE...: the CAS ID that put would give each file, without storing
// anything (or creating a store): the store's recorded hash, or the hash a
// new store gets.
#include "Commands.h"

#include "vorn/cas/ondisk/UnifiedOnDiskCache.h"
#include "vorn/support/FileSystem.h"
#include "vorn/support/raw_ostream.h"

namespace vorn::cas::tool {

Expected<int> runHash(Session &S, const CommandArgs &A) {
  std::string HashName = "SHA256";
  if (S.Spec.find("://") == std::string::npos) {
    Expected<std::optional<std::pair<std::string, unsigned>>> Recorded =
        ondisk::UnifiedOnDiskCache::readHashSchema(S.Spec);
    if (!Recorded)
      return Recorded.takeError();
    if (*Recorded)
      HashName = (*Recorded)->first;
  } else {
    Expected<Session> Open = openSession(S.Spec, OpenMode::ExistingOnly);
    if (!Open)
      return Open.takeError();
    HashName = Open->CAS->getHashSchema().Name;
  }
  for (const std::string &Path : A.Words) {
    Expected<std::vector<char>> Bytes = sys::fs::readFile(Path);
    if (!Bytes)
      return Bytes.takeError();
    std::vector<uint8_t> Digest =
        ondisk::computeObjectDigest(HashName, {}, std::span<const char>(*Bytes));
    outs() << CASID::create(Digest) << "\n";
  }
  return ExitOK;
}

} // namespace vorn::cas::tool
