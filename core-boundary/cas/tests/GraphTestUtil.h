// Storing objects straight into an OnDiskGraphDB, the way the plug-in does.
#pragma once

#include "TestUtil.h"
#include "vorn/cas/ondisk/OnDiskGraphDB.h"

#include <string_view>
#include <vector>

namespace vorn::cas::testing {

// Stores nodes straight into a graph database and reads them back. digestOf hashes the data
// together with the digests of its references, storeNode asks the database for the ID of that
// digest and stores the node under it, and dataOf loads the bytes for comparison.
inline std::vector<uint8_t> digestOf(ondisk::OnDiskGraphDB &DB,
                                     std::span<const ondisk::ObjectID> Refs,
                                     std::string_view Data) {
  std::vector<std::span<const uint8_t>> RefDigests;
  for (ondisk::ObjectID R : Refs)
    RefDigests.push_back(DB.getDigest(R));
  return ondisk::computeObjectDigest(DB.getHashName(), RefDigests, {Data.data(), Data.size()});
}

inline ondisk::ObjectID storeNode(ondisk::OnDiskGraphDB &DB,
                                  std::vector<ondisk::ObjectID> Refs, std::string_view Data) {
  ondisk::ObjectID ID = take(DB.getReference(digestOf(DB, Refs, Data)));
  ok(DB.store(ID, Refs, {Data.data(), Data.size()}));
  return ID;
}

inline std::string_view dataOf(ondisk::OnDiskGraphDB &DB, ondisk::ObjectID ID) {
  // The view returned below outlives this local handle, so the bytes it points at have to belong
  // to DB.
  std::optional<ondisk::ObjectHandle> H = take(DB.load(ID));
  if (!H)
    return "<missing>";
  std::span<const char> D = DB.getObjectData(*H);
  return {D.data(), D.size()};
}

} // namespace vorn::cas::testing
