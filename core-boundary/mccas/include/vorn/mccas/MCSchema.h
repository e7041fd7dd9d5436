// The object-file schema: a Mach-O relocatable object stored as a graph of
// blocks under one "mc:assembler" root (see docs/mccas-format.md).
#pragma once

#include "vorn/cas/ObjectStore.h"
#include "vorn/support/Error.h"
#include "vorn/support/raw_ostream.h"

#include <memory>
#include <optional>
#include <span>
#include <string>

namespace vorn::mccasformats::v1 {

class MCSchema {
public:
  /// Stores the root-type node in CAS (once per store; storing is idempotent).
  explicit MCSchema(cas::ObjectStore &CAS);

  /// True for an "mc:assembler" block whose first reference is the root-type node.
  bool isRootNode(const cas::ObjectProxy &Node) const;
  /// True for any block of this schema (its first byte is a known kind).
  bool isNode(const cas::ObjectProxy &Node) const;
  /// The root-type node; every root's first reference.
  cas::ObjectRef getRootNodeTypeRef() const;
  /// Nothing when storing the root-type node failed; the error otherwise.
  Error checkUsable() const;

  /// Writes the object file the graph under Root describes, byte for byte.
  Error serializeObjectFile(const cas::ObjectProxy &Root, raw_ostream &OS) const;
  /// Appends it to Out instead; into an empty Out (reserved to the file's
  /// size when the caller knows it) it is rebuilt in place, with no copy.
  Error serializeObjectFile(const cas::ObjectProxy &Root, std::string &Out) const;

  cas::ObjectStore &getCAS() const { return CAS; }

  /// Stores a block. Blocks stored through this schema before are answered
  /// from a bounded cache without hashing them again: objects of one build
  /// share most of their blocks. Safe to call from many threads.
  /// Errors are the store's.
  Expected<cas::ObjectRef> storeBlock(std::span<const cas::ObjectRef> Refs,
                                      std::string_view Data);

  /// A block's key in the cache (a 128-bit hash of its references and data).
  struct BlockKey {
    uint64_t A, B;
    bool operator==(const BlockKey &O) const { return A == O.A && B == O.B; }
  };
  /// The key of the block whose data is Kind followed by Payload (the key
  /// storeBlock computes for that data), without joining the two.
  BlockKey blockKey(std::span<const cas::ObjectRef> Refs, uint8_t Kind,
                    std::string_view Payload) const;
  /// Asks for the cache's memory for Key: a caller storing many blocks asks
  /// a few blocks ahead, so that their lookups overlap instead of waiting
  /// one after the other.
  void prefetchBlock(const BlockKey &Key) const;
  /// storeBlock for the block whose data is Kind followed by Payload and
  /// whose key is Key; the two are joined only when the cache does not
  /// answer.
  Expected<cas::ObjectRef> storeBlock(std::span<const cas::ObjectRef> Refs, uint8_t Kind,
                                      std::string_view Payload, const BlockKey &Key);
  /// A stored block and its name: the first three bytes of its digest,
  /// little-endian (what string sections are indexed by).
  struct NamedBlock {
    cas::ObjectRef Ref;
    uint32_t Name;
  };
  /// storeBlock(Refs, Kind, Payload, Key) that also names the block; the
  /// cache keeps the names it was asked for, so that a block found there is
  /// named without reading its digest from the store.
  Expected<NamedBlock> storeNamedBlock(std::span<const cas::ObjectRef> Refs, uint8_t Kind,
                                       std::string_view Payload, const BlockKey &Key);

  /// Stored blocks and decoded parts kept for readers and ingestion over
  /// this schema (the library's own; shared by copies of the schema).
  struct Caches;
  Caches &getCaches() const { return *Cache; }

private:
  Expected<cas::ObjectRef> storeKeyed(std::span<const cas::ObjectRef> Refs,
                                      std::string_view Data, const BlockKey &Key);

  cas::ObjectStore &CAS;
  std::optional<cas::ObjectRef> RootTypeRef;
  std::string InitError;
  std::shared_ptr<Caches> Cache;
};

} // namespace vorn::mccasformats::v1
