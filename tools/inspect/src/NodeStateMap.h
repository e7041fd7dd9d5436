// Per-object state of the statistics walk, keyed by the 64-bit object
// reference: an open-addressing table of 16-byte slots, so a graph of
// millions of objects costs tens of bytes per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn::cas::inspect_detail {

class NodeStateMap {
public:
  /// Incoming edges fit in the low 61 bits; the top three are flags.
  static constexpr uint64_t UsedBit = uint64_t(1) << 63;
  static constexpr uint64_t DoneBit = uint64_t(1) << 62;
  static constexpr uint64_t ExpandingBit = uint64_t(1) << 61;
  static constexpr uint64_t ParentsMask = ExpandingBit - 1;

  /// The state word of Key, or null when Key has none.
  const uint64_t *find(uint64_t Key) const {
    if (Slots.empty())
      return nullptr;
    for (size_t I = hash(Key) & Mask;; I = (I + 1) & Mask) {
      const Slot &S = Slots[I];
      if (!(S.State & UsedBit))
        return nullptr;
      if (S.Key == Key)
        return &S.State;
    }
  }

  /// The state word of Key, made (zeroed) when missing. Valid until the next
  /// insertion.
  uint64_t &getOrInsert(uint64_t Key) {
    if ((Size + 1) * 4 > Slots.size() * 3)
      grow();
    for (size_t I = hash(Key) & Mask;; I = (I + 1) & Mask) {
      Slot &S = Slots[I];
      if (!(S.State & UsedBit)) {
        S.Key = Key;
        S.State = UsedBit;
        ++Size;
        return S.State;
      }
      if (S.Key == Key)
        return S.State;
    }
  }

  bool isDone(uint64_t Key) const {
    const uint64_t *S = find(Key);
    return S && (*S & DoneBit);
  }
  static uint64_t parents(uint64_t State) { return State & ParentsMask; }
  size_t size() const { return Size; }

private:
  struct Slot {
    uint64_t Key;
    uint64_t State;
  };

  static size_t hash(uint64_t K) {
    // splitmix64 finalizer: references are often small or sequential.
    K ^= K >> 30;
    K *= 0xbf58476d1ce4e5b9ULL;
    K ^= K >> 27;
    K *= 0x94d049bb133111ebULL;
    K ^= K >> 31;
    return static_cast<size_t>(K);
  }

  void grow() {
    std::vector<Slot> Old;
    Old.swap(Slots);
    Slots.assign(Old.empty() ? 1024 : Old.size() * 2, Slot{0, 0});
    Mask = Slots.size() - 1;
    for (const Slot &S : Old) {
      if (!(S.State & UsedBit))
        continue;
      size_t I = hash(S.Key) & Mask;
      while (Slots[I].State & UsedBit)
        I = (I + 1) & Mask;
      Slots[I] = S;
    }
  }

  std::vector<Slot> Slots;
  size_t Mask = 0;
  size_t Size = 0;
};

} // namespace vorn::cas::inspect_detail
