// What a schema keeps for the readers and ingestions that use it: blocks
// already stored (so that blocks shared by many objects are not hashed again)
// and decoded abbreviation sets (so that the set all units of a build share
// is parsed once).
#pragma once

#include "DIECodec.h"
#include "StringIndex.h"
#include "vorn/mccas/MCSchema.h"

#include <array>
#include <atomic>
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
  using Key = BlockKey;
  static Key blockKey(std::span<const cas::ObjectRef> Refs, std::string_view Data) {
    KeyMixer M(Refs, Data.size());
    size_t I = 0;
    for (; I + 8 <= Data.size(); I += 8)
      M.mix(load(Data.data() + I, 8));
    return M.finish(load(Data.data() + I, Data.size() - I), Data.size() - I);
  }
  /// blockKey of the data Kind followed by Payload: the same words, read
  /// one byte back in Payload.
  static Key blockKey(std::span<const cas::ObjectRef> Refs, uint8_t Kind,
                      std::string_view Payload) {
    size_t Size = Payload.size() + 1;
    KeyMixer M(Refs, Size);
    const char *P = Payload.data();
    if (Size < 8)
      return M.finish((load(P, Size - 1) << 8) | Kind, Size);
    M.mix((load(P, 7) << 8) | Kind);
    size_t I = 8;
    for (; I + 8 <= Size; I += 8)
      M.mix(load(P + I - 1, 8));
    return M.finish(load(P + I - 1, Size - I), Size - I);
  }

private:
  /// The first N (at most 8) bytes at P, little-endian.
  static uint64_t load(const char *P, size_t N) {
    uint64_t W = 0;
    if (N)
      std::memcpy(&W, P, N);
    return W;
  }
  /// Two 64-bit lanes over the references, then the data's 8-byte words.
  struct KeyMixer {
    uint64_t A, B;
    KeyMixer(std::span<const cas::ObjectRef> Refs, size_t DataSize)
        : A(0x9e3779b97f4a7c15ull ^ DataSize), B(0xc2b2ae3d27d4eb4full ^ Refs.size()) {
      for (cas::ObjectRef R : Refs)
        mix(R.getInternalRef());
    }
    void mix(uint64_t W) {
      A = (A ^ W) * 0xff51afd7ed558ccdull;
      A ^= A >> 29;
      B = (B + W) * 0xc4ceb9fe1a85ec53ull;
      B ^= B >> 31;
    }
    /// Mixes the last TailSize bytes (Tail) and the length they had.
    Key finish(uint64_t Tail, size_t TailSize) {
      mix(Tail ^ (uint64_t(TailSize) << 56));
      A ^= B >> 17;
      B ^= A << 13;
      return {A ? A : 1, B};
    }
  };

public:
  /// Stored blocks by key: open addressing, emptied when full. Lookups take
  /// no lock and write nothing shared, so the hot keys that every object
  /// stores (common strings, empty blocks) do not make workers queue on one
  /// shard; inserts take the shard's lock. A slot is published by writing
  /// its key's first word last, so a reader that sees it sees the rest. A
  /// table that grows is replaced, and the old one kept until the cache goes
  /// (a reader may still be probing it; the tables of a shard add up to less
  /// than twice the last one). Emptying a full table rewrites slots in place,
  /// so it moves the shard's version to odd and back: a lookup that saw the
  /// version change reports a miss, which only costs a store that finds the
  /// block already there.
  /// A slot's second key word keeps the key's low KeyBits bits (with the
  /// first word, 103 bits of key) and, above them, whether the block's name
  /// is known and the name: the first three bytes of its digest,
  /// little-endian (digestStringName), which string sections are indexed by.
  /// A string found here is named without reading its digest from the store.
  static constexpr unsigned KeyBits = 39;
  static constexpr uint64_t KeyMask = (uint64_t(1) << KeyBits) - 1;
  static constexpr uint64_t NamedBit = uint64_t(1) << KeyBits;
  static constexpr unsigned NameShift = KeyBits + 1;
  static uint64_t slotWord(const Key &K, std::optional<uint32_t> Name) {
    return (K.B & KeyMask) | (Name ? NamedBit | uint64_t(*Name & 0xffffff) << NameShift : 0);
  }

  struct Shard {
    std::mutex Lock;
    struct Slot {
      std::atomic<uint64_t> A{0}; // 0: free
      std::atomic<uint64_t> B{0};
      std::atomic<uint64_t> Ref{0};
    };
    struct Table {
      explicit Table(size_t Size) : Mask(Size - 1), Slots(new Slot[Size]) {}
      size_t Mask;
      std::unique_ptr<Slot[]> Slots;
    };
    std::atomic<uint64_t> Version{0};
    std::atomic<const Table *> Current{nullptr};
    std::vector<std::unique_ptr<Table>> Tables; // every table used, the last is Current
    size_t Used = 0;

    /// Asks for the memory of K's first slot, for a find soon after.
    void prefetch(const Key &K) const {
      if (const Table *T = Current.load(std::memory_order_acquire))
        __builtin_prefetch(&T->Slots[K.B & T->Mask]);
    }

    struct Found {
      cas::ObjectRef Ref;
      std::optional<uint32_t> Name; // when known
    };
    std::optional<Found> findNamed(const Key &K) const {
      uint64_t Before = Version.load(std::memory_order_acquire);
      if (Before & 1)
        return std::nullopt;
      const Table *T = Current.load(std::memory_order_acquire);
      if (!T)
        return std::nullopt;
      std::optional<Found> F;
      for (size_t I = K.B & T->Mask;; I = (I + 1) & T->Mask) {
        const Slot &S = T->Slots[I];
        uint64_t A = S.A.load(std::memory_order_acquire);
        if (A == 0)
          break;
        if (A != K.A)
          continue;
        uint64_t B = S.B.load(std::memory_order_acquire);
        if ((B & KeyMask) == (K.B & KeyMask)) {
          F = Found{cas::ObjectRef::fromInternal(S.Ref.load(std::memory_order_acquire)),
                    B & NamedBit ? std::optional<uint32_t>(static_cast<uint32_t>(B >> NameShift))
                                 : std::nullopt};
          break;
        }
      }
      // Every slot word is written with release and read with acquire: a
      // word written after the version moved makes this load see it moved.
      if (Version.load(std::memory_order_acquire) != Before)
        return std::nullopt;
      return F;
    }
    std::optional<cas::ObjectRef> find(const Key &K) const {
      std::optional<Found> F = findNamed(K);
      return F ? std::optional<cas::ObjectRef>(F->Ref) : std::nullopt;
    }

    /// Called with Lock held. A block stored already gets Name if it had
    /// none.
    void insert(const Key &K, cas::ObjectRef R, std::optional<uint32_t> Name = std::nullopt) {
      const Table *T = Current.load(std::memory_order_relaxed);
      size_t Size = T ? T->Mask + 1 : 0;
      if ((Used + 1) * 2 > Size) {
        if (Size >= MaxShardEntries * 2) {
          Version.fetch_add(1, std::memory_order_relaxed);
          for (size_t I = 0; I != Size; ++I)
            T->Slots[I].A.store(0, std::memory_order_release);
          Used = 0;
          Version.fetch_add(1, std::memory_order_release);
        } else {
          auto Grown = std::make_unique<Table>(Size ? Size * 2 : 1024);
          Used = 0;
          for (size_t I = 0; I != Size; ++I) {
            const Slot &S = T->Slots[I];
            if (uint64_t A = S.A.load(std::memory_order_relaxed))
              place(*Grown, A, S.B.load(std::memory_order_relaxed),
                    S.Ref.load(std::memory_order_relaxed));
          }
          T = Grown.get();
          Tables.push_back(std::move(Grown));
          Current.store(T, std::memory_order_release);
        }
      }
      place(*T, K.A, slotWord(K, Name), R.getInternalRef());
    }

  private:
    /// Places a slot of first key word KeyA and second word B (slotWord);
    /// the slot index comes from B's low bits, which are the key's.
    void place(const Table &T, uint64_t KeyA, uint64_t B, uint64_t Ref) {
      for (size_t I = B & T.Mask;; I = (I + 1) & T.Mask) {
        Slot &S = T.Slots[I];
        uint64_t A = S.A.load(std::memory_order_relaxed);
        if (A == 0) {
          S.B.store(B, std::memory_order_release);
          S.Ref.store(Ref, std::memory_order_release);
          S.A.store(KeyA, std::memory_order_release);
          ++Used;
          return;
        }
        uint64_t Was = S.B.load(std::memory_order_relaxed);
        if (A == KeyA && (Was & KeyMask) == (B & KeyMask)) {
          // Readers see the word with or without the name: both are right.
          if (!(Was & NamedBit) && (B & NamedBit))
            S.B.store(B, std::memory_order_release);
          return;
        }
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

  /// String sections by block, indexed by the strings' hashes: the units of
  /// an object code their string offsets by them, and ingestion hands the
  /// index it split with to the check that rebuilds the object.
  std::mutex StringLock;
  std::unordered_map<uint64_t, std::shared_ptr<const StringIndex>> Strings;
  static constexpr size_t MaxStringIndexes = 64;

  std::shared_ptr<const StringIndex> findStrings(cas::ObjectRef Section) {
    std::lock_guard<std::mutex> L(StringLock);
    auto It = Strings.find(Section.getInternalRef());
    return It == Strings.end() ? nullptr : It->second;
  }
  void addStrings(cas::ObjectRef Section, std::shared_ptr<const StringIndex> I) {
    std::lock_guard<std::mutex> L(StringLock);
    if (Strings.size() >= MaxStringIndexes)
      Strings.clear();
    Strings.insert_or_assign(Section.getInternalRef(), std::move(I));
  }
};

} // namespace vorn::mccasformats::v1
