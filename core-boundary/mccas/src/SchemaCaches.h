// What a schema keeps for the readers and ingestions that use it: blocks
// already stored (so that blocks shared by many objects are not hashed again)
// and decoded abbreviation sets (so that the set all units of a build share
// is parsed once).
#pragma once

#include "DIECodec.h"
#include "vorn/mccas/MCSchema.h"

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace vorn::mccasformats::v1 {

struct MCSchema::Caches {
  /// Many shards: with 16, parallel ingest spent most of its time waiting
  /// on shard locks (blocks common to many objects hash to few keys).
  static constexpr size_t NumShards = 256;
  /// Entries per shard before it is emptied (24 bytes each, in a table kept
  /// at most half full: about 25 MiB for all shards).
  static constexpr size_t MaxShardEntries = (1u << 19) / NumShards;

  /// A block's references and data hashed to 128 bits: two blocks that
  /// differ collide with a chance far below that of a damaged disk, and the
  /// round-trip check of every ingested file would catch even that.
  struct Key {
    uint64_t A, B;
    bool operator==(const Key &O) const { return A == O.A && B == O.B; }
  };
  static Key blockKey(std::span<const cas::ObjectRef> Refs, std::string_view Data) {
    uint64_t A = 0x9e3779b97f4a7c15ull ^ Data.size(), B = 0xc2b2ae3d27d4eb4full ^ Refs.size();
    auto Mix = [&](uint64_t W) {
      A = (A ^ W) * 0xff51afd7ed558ccdull;
      A ^= A >> 29;
      B = (B + W) * 0xc4ceb9fe1a85ec53ull;
      B ^= B >> 31;
    };
    for (cas::ObjectRef R : Refs)
      Mix(R.getInternalRef());
    size_t I = 0;
    for (; I + 8 <= Data.size(); I += 8) {
      uint64_t W;
      std::memcpy(&W, Data.data() + I, 8);
      Mix(W);
    }
    uint64_t Tail = 0;
    if (I < Data.size())
      std::memcpy(&Tail, Data.data() + I, Data.size() - I);
    Mix(Tail ^ (uint64_t(Data.size() - I) << 56));
    A ^= B >> 17;
    B ^= A << 13;
    return {A ? A : 1, B};
  }

  /// Stored blocks by key: open addressing, emptied when full.
  struct Shard {
    std::mutex Lock;
    struct Entry {
      Key K{0, 0}; // A == 0: free
      uint64_t Ref = 0;
    };
    std::vector<Entry> Table;
    size_t Used = 0;

    std::optional<cas::ObjectRef> find(const Key &K) const {
      if (Table.empty())
        return std::nullopt;
      size_t Mask = Table.size() - 1;
      for (size_t I = K.B & Mask;; I = (I + 1) & Mask) {
        const Entry &E = Table[I];
        if (E.K.A == 0)
          return std::nullopt;
        if (E.K == K)
          return cas::ObjectRef::fromInternal(E.Ref);
      }
    }
    void insert(const Key &K, cas::ObjectRef R) {
      if ((Used + 1) * 2 > Table.size()) {
        if (Table.size() >= MaxShardEntries * 2) {
          Table.assign(Table.size(), Entry());
          Used = 0;
        } else {
          std::vector<Entry> Old = std::move(Table);
          Table.assign(Old.empty() ? 1024 : Old.size() * 2, Entry());
          Used = 0;
          for (const Entry &E : Old)
            if (E.K.A)
              place(E);
        }
      }
      place({K, R.getInternalRef()});
    }

  private:
    void place(const Entry &New) {
      size_t Mask = Table.size() - 1;
      for (size_t I = New.K.B & Mask;; I = (I + 1) & Mask) {
        Entry &E = Table[I];
        if (E.K.A == 0) {
          E = New;
          ++Used;
          return;
        }
        if (E.K == New.K)
          return;
      }
    }
  };
  std::array<Shard, NumShards> Shards;

  /// Parts of objects already split and stored, by a key of what they were
  /// made from: the same input bytes always give the same blocks.
  std::mutex PartLock;
  std::unordered_map<uint64_t, std::pair<Key, cas::ObjectRef>> Parts;
  static constexpr size_t MaxParts = 1u << 16;

  std::optional<cas::ObjectRef> findPart(const Key &K) {
    std::lock_guard<std::mutex> L(PartLock);
    auto It = Parts.find(K.A);
    if (It == Parts.end() || !(It->second.first == K))
      return std::nullopt;
    return It->second.second;
  }
  void addPart(const Key &K, cas::ObjectRef R) {
    std::lock_guard<std::mutex> L(PartLock);
    if (Parts.size() >= MaxParts)
      Parts.clear();
    Parts.insert_or_assign(K.A, std::make_pair(K, R));
  }

  /// Rebuilt abbreviation sections by block: shared by most units of a build.
  std::mutex SectionLock;
  std::unordered_map<uint64_t, std::shared_ptr<const std::string>> AbbrevSections;
  static constexpr size_t MaxAbbrevSections = 1024;

  std::shared_ptr<const std::string> findAbbrevSection(cas::ObjectRef Block) {
    std::lock_guard<std::mutex> L(SectionLock);
    auto It = AbbrevSections.find(Block.getInternalRef());
    return It == AbbrevSections.end() ? nullptr : It->second;
  }
  void addAbbrevSection(cas::ObjectRef Block, std::shared_ptr<const std::string> Bytes) {
    std::lock_guard<std::mutex> L(SectionLock);
    if (AbbrevSections.size() >= MaxAbbrevSections)
      AbbrevSections.clear();
    AbbrevSections.emplace(Block.getInternalRef(), std::move(Bytes));
  }

  /// Decoded abbreviation sets by abbreviation block and set offset; a set
  /// that does not parse is kept as nothing. Bounded like the blocks.
  std::mutex AbbrevLock;
  std::map<std::pair<uint64_t, uint64_t>, std::shared_ptr<const diecodec::AbbrevTable>> Abbrevs;
  static constexpr size_t MaxAbbrevTables = 4096;

  std::shared_ptr<const diecodec::AbbrevTable> findAbbrevs(cas::ObjectRef Block, uint64_t Offset,
                                                           bool &Found) {
    std::lock_guard<std::mutex> L(AbbrevLock);
    auto It = Abbrevs.find({Block.getInternalRef(), Offset});
    Found = It != Abbrevs.end();
    return Found ? It->second : nullptr;
  }
  void addAbbrevs(cas::ObjectRef Block, uint64_t Offset,
                  std::shared_ptr<const diecodec::AbbrevTable> T) {
    std::lock_guard<std::mutex> L(AbbrevLock);
    if (Abbrevs.size() >= MaxAbbrevTables)
      Abbrevs.clear();
    Abbrevs.emplace(std::make_pair(Block.getInternalRef(), Offset), std::move(T));
  }
};

} // namespace vorn::mccasformats::v1
