// The coding of Mach-O relocation tables: every table comes back with its
// target hints, an entry of a table of few kinds codes its symbol and kind in
// one byte while the symbol is near the last of its kind, and damaged codes
// are errors.
#include "Coding.h"
#include "MachOCodec.h"

#include <gtest/gtest.h>

using namespace vorn;
using namespace vorn::mccasformats::v1;

namespace {

struct Reloc {
  uint32_t Address, Symbol;
  uint8_t Flags; // type << 4 | extern << 3 | length << 1 | pcrel
};

std::string entries(const std::vector<Reloc> &Rs) {
  std::string Out;
  for (const Reloc &R : Rs) {
    coding::putLE(R.Address, 4, Out);
    coding::putLE(R.Symbol | (uint32_t(R.Flags) << 24), 4, Out);
  }
  return Out;
}

// x86_64 kinds: a call of an external symbol, a load from a section, a pair
// of a label's difference.
constexpr uint8_t Branch = 0x2d, SignedLocal = 0x15, Subtractor = 0x5c, Unsigned = 0x0c;

TEST(MachORelocations, TablesComeBackWithTheirHints) {
  const struct {
    const char *What;
    std::vector<Reloc> Entries;
    std::vector<uint64_t> Hints;
  } Cases[] = {
      {"no entries", {}, {}},
      {"one kind", {{0x40, 7, Branch}, {0x20, 9, Branch}, {0x8, 7, Branch}}, {}},
      {"section loads with hints", {{0x30, 3, SignedLocal}, {0x10, 2, SignedLocal}}, {4, 0}},
      {"mixed kinds, addresses going up and down",
       {{0x100, 30, Branch}, {0xfc, 3, SignedLocal}, {0x200, 12, Subtractor},
        {0x200, 40, Unsigned}, {0x4, 1, SignedLocal}},
       {2, 5}},
      {"the largest symbol number", {{0x0, 0xffffff, Branch}, {0x4, 0, Unsigned}}, {}},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.What);
    std::string In = entries(C.Entries), Out;
    std::vector<uint64_t> Hints;
    std::string Coded = machocodec::encodeRelocations(In, C.Hints);
    ASSERT_FALSE(static_cast<bool>(machocodec::decodeRelocations(Coded, Out, Hints)));
    EXPECT_EQ(Out, In);
    EXPECT_EQ(Hints, C.Hints);
  }
}

TEST(MachORelocations, AnEntryOfATableOfOneKindCodesInTwoBytes) {
  // A run of calls 16 bytes apart to symbols one after another: one byte
  // for the address step, one for the symbol (the kind is the table's only
  // one).
  std::vector<Reloc> Rs;
  for (uint32_t I = 0; I < 100; ++I)
    Rs.push_back({0x1000 - 16 * I, I % 100, Branch});
  std::string Coded = machocodec::encodeRelocations(entries(Rs), {});
  EXPECT_LE(Coded.size(), 2u * Rs.size() + 8);
  // Four kinds take two bits of the symbol's byte.
  const uint8_t Kinds[] = {Branch, SignedLocal, Subtractor, Unsigned};
  for (size_t I = 0; I < Rs.size(); ++I)
    Rs[I].Flags = Kinds[I % 4];
  for (Reloc &R : Rs)
    R.Symbol %= 32;
  Coded = machocodec::encodeRelocations(entries(Rs), std::vector<uint64_t>(50, 1));
  EXPECT_LE(Coded.size(), 2u * Rs.size() + 50 + 12);
}

TEST(MachORelocations, DamagedCodesAreErrors) {
  std::string Good = machocodec::encodeRelocations(
      entries({{0x10, 3, SignedLocal}, {0x8, 5, Branch}}), {1});
  // Good: count 2, two flag bytes, then the entries and the hint.
  ASSERT_EQ(Good.substr(0, 4), std::string("\x02\x02\x15\x2d", 4));
  const struct {
    const char *What;
    std::string Coded;
    const char *Message;
  } Cases[] = {
      {"empty", "", "count missing"},
      {"flag bytes missing", Good.substr(0, 3), "flag bytes"},
      {"entries without a flag byte", std::string("\x01\x00", 2) + Good.substr(4), "flag bytes"},
      {"a flag index past the table (three kinds, index 3)",
       std::string("\x01\x03\x2d\x15\x5c\x00\x03", 7), "is cut short or invalid"},
      {"a symbol number past 24 bits", std::string("\x01\x01\x2d\x00\x80\x80\x80\x10", 8),
       "names a symbol past 24 bits"},
      {"a symbol number below 0", std::string("\x01\x01\x2d\x00\x01", 5),
       "names a symbol past 24 bits"},
      {"a symbol's step past 25 bits", std::string("\x01\x01\x2d\x00\x80\x80\x80\x20", 8),
       "is cut short or invalid"},
      {"hints cut short", Good.substr(0, Good.size() - 1), "hints of the relocations"},
      {"bytes after the hints", Good + "\x01", "bytes left"},
  };
  for (const auto &C : Cases) {
    std::string Out;
    std::vector<uint64_t> Hints;
    Error E = machocodec::decodeRelocations(C.Coded, Out, Hints);
    ASSERT_TRUE(static_cast<bool>(E)) << C.What;
    EXPECT_NE(toString(std::move(E)).find(C.Message), std::string::npos) << C.What;
  }
}

} // namespace
