// The objects the concurrency tests store: for key K a leaf, the leaf of
// K / 2, and a node over both, plus the action-cache entry "key-K" -> node.
// Every writer derives the same objects from the same keys, so writers of
// overlapping key ranges store overlapping objects.
#pragma once

#include "vorn/cas/ActionCache.h"
#include "vorn/cas/ObjectStore.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::cas::testing {

inline std::string leafData(uint64_t K) {
  // Sizes from 0 to a few pages, so records cross page boundaries; one key
  // in 64 has a leaf of 32 KiB or more, which is written with one call (at
  // the data file's end when the file has no room for it), so that killed
  // and concurrent writers meet that path too.
  size_t Size = K % 64 == 5 ? 32 * 1024 + (K * 2654435761u) % (64 * 1024)
                            : (K * 2654435761u) % 9000;
  std::string S(Size, '\0');
  uint64_t X = K * 0x9e3779b97f4a7c15ull + 1;
  for (char &C : S) {
    X ^= X << 13;
    X ^= X >> 7;
    X ^= X << 17;
    C = static_cast<char>(X);
  }
  return S;
}

inline std::string nodeData(uint64_t K) { return "node " + std::to_string(K); }

inline std::string keyFor(uint64_t K) { return "key-" + std::to_string(K); }

inline std::span<const uint8_t> keyBytes(const std::string &S) {
  return {reinterpret_cast<const uint8_t *>(S.data()), S.size()};
}

/// Stores key K's objects and entry; answers the node's ID.
inline Expected<CASID> storeKey(ObjectStore &CAS, ActionCache &AC, uint64_t K) {
  Expected<ObjectRef> Leaf = CAS.store({}, leafData(K));
  if (!Leaf)
    return Leaf.takeError();
  Expected<ObjectRef> Half = CAS.store({}, leafData(K / 2));
  if (!Half)
    return Half.takeError();
  std::vector<ObjectRef> Refs{*Leaf, *Half};
  Expected<ObjectRef> Node = CAS.store(Refs, nodeData(K));
  if (!Node)
    return Node.takeError();
  CASID ID = CAS.getID(*Node);
  std::string Key = keyFor(K);
  if (Error E = AC.put(keyBytes(Key), ID))
    return E;
  return ID;
}

/// Checks that key K's objects and entry are all there and right.
inline Error checkKey(ObjectStore &CAS, ActionCache &AC, uint64_t K, const CASID &ID) {
  auto Fail = [&](const std::string &What) {
    return createStringError(std::errc::invalid_argument,
                             "key " + std::to_string(K) + ": " + What);
  };
  Expected<ObjectProxy> Node = CAS.getProxy(ID);
  if (!Node)
    return Node.takeError();
  if (Node->getData() != nodeData(K))
    return Fail("wrong node data");
  if (Node->getNumReferences() != 2)
    return Fail("wrong reference count");
  for (size_t I = 0; I < 2; ++I) {
    Expected<ObjectProxy> Leaf = CAS.getProxy(Node->getReference(I));
    if (!Leaf)
      return Leaf.takeError();
    if (Leaf->getData() != leafData(I == 0 ? K : K / 2))
      return Fail("wrong leaf data");
  }
  std::string Key = keyFor(K);
  Expected<std::optional<CASID>> Entry = AC.get(keyBytes(Key));
  if (!Entry)
    return Entry.takeError();
  if (!*Entry || **Entry != ID)
    return Fail("wrong action-cache entry");
  return Error::success();
}

} // namespace vorn::cas::testing
