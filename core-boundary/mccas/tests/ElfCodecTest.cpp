// The coding of ELF relocation entries against the sites of the DWARF fields
// they relocate: every pattern of entries comes back, predicted entries cost
// almost nothing, and damaged codes are errors.
#include "ElfCodec.h"
#include "Coding.h"

#include <gtest/gtest.h>

using namespace vorn;
using namespace vorn::mccasformats::v1;
using namespace vorn::mccasformats::v1::elfcodec;

namespace {

struct Rela {
  uint64_t Offset, Sym, Type, Addend;
};

std::string entries(const std::vector<Rela> &Rs) {
  std::string Out;
  for (const Rela &R : Rs) {
    coding::putLE(R.Offset, 8, Out);
    coding::putLE((R.Sym << 32) | R.Type, 8, Out);
    coding::putLE(R.Addend, 8, Out);
  }
  return Out;
}

/// Predicts the addend 0x100 + offset for type 1 and nothing for others, as
/// a resolved field would.
const FieldAddend Field = [](uint64_t Offset, uint32_t Type, uint64_t) -> std::optional<uint64_t> {
  if (Type == 1)
    return 0x100 + Offset;
  return std::nullopt;
};

/// Sites every 8 bytes from 0 to 8 * (N - 1), of classes 1 and 2 in turn.
std::vector<FieldSite> sites(size_t N) {
  std::vector<FieldSite> S;
  for (size_t I = 0; I < N; ++I)
    S.push_back({8 * I, static_cast<uint32_t>(1 + I % 2)});
  return S;
}

std::string roundTrip(const std::vector<Rela> &Rs, const std::vector<FieldSite> &Sites,
                      size_t *CodedSize = nullptr) {
  std::string In = entries(Rs);
  CodedEntries C = encodeRelocationsAtSites(In, Sites, Field);
  if (CodedSize)
    *CodedSize = C.Stream.size();
  std::string Out(In.size(), '\0');
  if (Error E = decodeRelocationsAtSites(C.Stream, Rs.size(), Sites, Field, Out.data()))
    return "error: " + toString(std::move(E));
  return Out == In ? "same" : "different";
}

TEST(ElfRelocationsAtSites, EveryPatternOfEntriesComesBack) {
  struct Case {
    const char *Name;
    std::vector<Rela> Entries;
  };
  // Class 1 sites are at 0, 16, 32, ...; class 2 at 8, 24, 40, ...
  const Case Cases[] = {
      {"none", {}},
      {"each site, two targets by class",
       {{0, 5, 1, 0x100}, {8, 6, 10, 0}, {16, 5, 1, 0x110}, {24, 6, 10, 0}, {32, 5, 1, 0x120}}},
      {"a site skipped", {{0, 5, 1, 0x100}, {16, 5, 1, 0x110}, {40, 6, 10, 7}}},
      {"between sites and after the last",
       {{0, 5, 1, 0x100}, {4, 7, 2, 3}, {8, 6, 10, 0}, {200, 7, 2, 3}, {208, 7, 2, 3}}},
      {"a new symbol inside a run", {{0, 5, 1, 0x100}, {16, 9, 1, 0x110}, {32, 9, 1, 0x120}}},
      {"an addend not the predicted one", {{0, 5, 1, 0x100}, {16, 5, 1, 0x999}, {32, 5, 1, 0x120}}},
      {"offsets going back and repeated",
       {{32, 5, 1, 0x120}, {0, 5, 1, 0x100}, {0, 5, 1, 0x100}, {8, 6, 10, 1}}},
      {"large symbols, types and addends",
       {{0, 0xfffffffe, 0xffffffff, ~0ull}, {8, 0x12345678, 0x7fffffff, 1ull << 63}}},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(roundTrip(C.Entries, sites(8)), "same") << C.Name;
  // No sites at all: every entry codes its offset.
  EXPECT_EQ(roundTrip(Cases[3].Entries, {}), "same");
}

TEST(ElfRelocationsAtSites, PredictedEntriesCodeToAFewBytes) {
  std::vector<Rela> Rs;
  for (uint64_t I = 0; I < 1000; ++I)
    Rs.push_back(I % 2 ? Rela{8 * I, 6, 10, 0} : Rela{8 * I, 5, 1, 0x100 + 8 * I});
  size_t Size = 0;
  ASSERT_EQ(roundTrip(Rs, sites(1000), &Size), "same");
  // The first entry of each class names its target; the rest is one run.
  EXPECT_LE(Size, 12u);
}

TEST(ElfRelocationsAtSites, DamagedCodesAreErrors) {
  std::vector<Rela> Rs = {{0, 5, 1, 0x100}, {8, 6, 10, 0}, {16, 5, 1, 0x110}, {100, 7, 2, 3}};
  std::vector<FieldSite> Sites = sites(4);
  CodedEntries C = encodeRelocationsAtSites(entries(Rs), Sites, Field);
  std::string Out(Rs.size() * elf::RelaSize, '\0');
  struct Case {
    const char *Name;
    std::string Stream;
    uint64_t Count;
  };
  const Case Cases[] = {
      {"truncated", C.Stream.substr(0, C.Stream.size() - 1), Rs.size()},
      {"more entries than coded", C.Stream, Rs.size() + 1},
      {"bytes after the last entry", C.Stream + std::string(1, '\0'), Rs.size()},
      {"a run past the sites", std::string(1, '\x0a'), 6},
      {"a site past the last", std::string(1, '\x29'), 1},
  };
  for (const Case &K : Cases) {
    std::string Buf(K.Count * elf::RelaSize, '\0');
    Error E = decodeRelocationsAtSites(K.Stream, K.Count, Sites, Field, Buf.data());
    EXPECT_TRUE(static_cast<bool>(E)) << K.Name;
    consumeError(std::move(E));
  }
}

} // namespace
