// The coding of ELF relocation entries against the sites of the DWARF fields
// they relocate: every pattern of entries comes back, predicted entries cost
// almost nothing, and damaged codes are errors.
#include "Coding.h"
#include "ElfSiteRelocations.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <map>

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
/// Symbol 11 is a string offset (strings "a" at 0x40, "bc" at 0x42), with
/// the value 0x40; symbol 4 an offset into the debug info, whose DIEs start
/// at 0x10, 0x20, ..., 0x300.
SiteContext context(size_t N) {
  SiteContext C;
  for (size_t I = 0; I < N; ++I)
    C.Sites.push_back({8 * I, static_cast<uint32_t>(1 + I % 2)});
  C.Field = Field;
  C.SymbolKinds.assign(13, StoredOffset::Resolved);
  C.SymbolKinds[11] = StoredOffset::String;
  C.SymbolKinds[4] = StoredOffset::InfoOffset;
  for (uint64_t I = 1; I <= 48; ++I)
    C.DieOffsets.push_back(0x10 * I);
  C.SymbolValues.assign(13, 0);
  C.SymbolValues[11] = 0x40;
  C.Strings.add(0x40, stringHash("a"));
  C.Strings.add(0x42, stringHash("bc"));
  // And "s0", "s1", ... from 0x1000, 8 bytes apart.
  for (uint64_t I = 0; I < 200; ++I)
    C.Strings.add(0x1000 + 8 * I, stringHash("s" + std::to_string(I)));
  C.Strings.finish();
  return C;
}

std::string roundTrip(const std::vector<Rela> &Rs, const SiteContext &C,
                      size_t *CodedSize = nullptr) {
  std::string In = entries(Rs);
  CodedEntries Coded = encodeRelocationsAtSites(In, C);
  if (CodedSize)
    *CodedSize = Coded.Stream.size();
  std::string Out(In.size(), '\0');
  if (Error E = decodeRelocationsAtSites(Coded.Stream, Rs.size(), C, Out.data()))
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
      {"strings by their hashes, and offsets that are no string of their own",
       {{0, 11, 10, 0}, {16, 11, 10, 2}, {32, 11, 10, 1}, {48, 11, 10, 0}, {56, 11, 10, 99}}},
      {"offsets of a symbol whose fields give nothing",
       {{0, 12, 10, 0x30}, {16, 12, 10, 0x20}, {32, 12, 10, 0x90}, {40, 12, 10, 0x95}}},
      {"debug-info offsets forward, back and repeated, at sites and between them",
       {{0, 4, 10, 0x2a0}, {8, 4, 10, 0x2b8}, {12, 4, 10, 0x10}, {16, 4, 10, 0x10},
        {24, 4, 10, ~0ull}, {32, 4, 10, 0}, {40, 4, 10, 0x300}, {48, 4, 10, 0x301}}},
      {"strings, offsets and addresses in turn",
       {{0, 11, 10, 2}, {8, 12, 10, 7}, {16, 5, 1, 0x110}, {24, 12, 10, 9}, {32, 11, 10, 0}}},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(roundTrip(C.Entries, context(8)), "same") << C.Name;
  // No sites at all: every entry codes its offset.
  SiteContext NoSites = context(0);
  for (const Case &C : Cases)
    EXPECT_EQ(roundTrip(C.Entries, NoSites), "same") << C.Name;
}

TEST(ElfRelocationsAtSites, PredictedEntriesCodeToAFewBytes) {
  std::vector<Rela> Rs;
  for (uint64_t I = 0; I < 1000; ++I)
    Rs.push_back(I % 2 ? Rela{8 * I, 6, 10, 0} : Rela{8 * I, 5, 1, 0x100 + 8 * I});
  size_t Size = 0;
  ASSERT_EQ(roundTrip(Rs, context(1000), &Size), "same");
  // The first entry of each class names its target; the rest is one run
  // (one a piece).
  EXPECT_LE(Size, 60u);
}

TEST(ElfRelocationsAtSites, PiecesFollowTheContentsNotThePositions) {
  // The same stretch of string references after a different number of
  // entries before it ends pieces at the same entries, and codes to the
  // same pieces.
  SiteContext C = context(1200);
  std::vector<Rela> Tail;
  uint64_t X = 1;
  for (uint64_t I = 0; I < 1000; ++I) {
    X = X * 6364136223846793005ull + 1442695040888963407ull;
    Tail.push_back({0, 11, 10, 0x1000 - 0x40 + 8 * ((X >> 33) % 200)});
  }
  auto PieceEnds = [&](size_t Before) {
    std::vector<Rela> Rs;
    for (uint64_t I = 0; I < Before; ++I)
      Rs.push_back({8 * I, 12, 10, 5 * I});
    for (size_t I = 0; I < Tail.size(); ++I)
      Rs.push_back({8 * (Before + I), 11, 10, Tail[I].Addend});
    CodedEntries Coded = encodeRelocationsAtSites(entries(Rs), C);
    EXPECT_TRUE(Coded.ChosenCuts);
    // The pieces after the first cut inside the tail.
    std::vector<std::string> Pieces;
    for (size_t I = 1; I < Coded.EntryEnds.size(); ++I)
      Pieces.push_back(Coded.Stream.substr(Coded.EntryEnds[I - 1],
                                           Coded.EntryEnds[I] - Coded.EntryEnds[I - 1]));
    return Pieces;
  };
  std::vector<std::string> A = PieceEnds(50), B = PieceEnds(120);
  ASSERT_GE(A.size(), 3u);
  // The last pieces (all in the tail, the last one ending with the entries) agree.
  EXPECT_EQ(A[A.size() - 2], B[B.size() - 2]);
}

TEST(ElfRelocationsAtSites, ImplicitPointersCodeTheirDIEsByPlaceNotOffset) {
  // The same pointers into the debug info of two objects whose DIEs sit at
  // other offsets (one added before them, others grown as abbreviation codes
  // get longer): the DIEs pointed at keep their places relative to each
  // other, and the codes are the same.
  auto Coded = [](uint64_t Shift, uint64_t Growth) {
    SiteContext C = context(8);
    C.DieOffsets.clear();
    for (uint64_t I = 0; I < 48; ++I)
      C.DieOffsets.push_back(0x10 * I + I * I * Growth);
    std::vector<Rela> Rs;
    for (uint64_t Place : {7, 12, 12, 3, 40, 41})
      Rs.push_back({8 * Rs.size(), 4, 10, C.DieOffsets[Place + Shift]});
    std::string In = entries(Rs);
    CodedEntries Out = encodeRelocationsAtSites(In, C);
    std::string Back(In.size(), '\0');
    EXPECT_FALSE(static_cast<bool>(
        decodeRelocationsAtSites(Out.Stream, Rs.size(), C, Back.data())));
    EXPECT_EQ(Back, In);
    return Out.Stream;
  };
  std::string Base = Coded(0, 0);
  // All moved by one place: only the first pointer's code differs.
  std::string Moved = Coded(1, 0), Grown = Coded(0, 3);
  EXPECT_EQ(Grown, Base);
  ASSERT_EQ(Moved.size(), Base.size());
  size_t Differing = 0;
  for (size_t I = 0; I < Base.size(); ++I)
    Differing += Base[I] != Moved[I];
  EXPECT_EQ(Differing, 1u);
}

TEST(ElfRelocationsAtSites, DamagedCodesAreErrors) {
  std::vector<Rela> Rs = {{0, 5, 1, 0x100}, {8, 6, 10, 0}, {16, 5, 1, 0x110}, {100, 7, 2, 3}};
  SiteContext Sites = context(4);
  CodedEntries C = encodeRelocationsAtSites(entries(Rs), Sites);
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
      {"a string hash no string has", std::string("\x0b\x16\x0a\xef\xbe\xad", 6), 1},
  };
  for (const Case &K : Cases) {
    std::string Buf(K.Count * elf::RelaSize, '\0');
    Error E = decodeRelocationsAtSites(K.Stream, K.Count, Sites, Buf.data());
    EXPECT_TRUE(static_cast<bool>(E)) << K.Name;
    consumeError(std::move(E));
  }
}

TEST(ElfRelocationsAtSites, TheDwarfRelocationsOfGccObjectsAreAlmostAllPredicted) {
  // Per section kind: the coded bytes of every relocation section of a DWARF
  // section in the corpus, and their raw bytes. A site finder that misses
  // fields (location lists not found, say) shows here, as a round trip
  // would not.
  std::map<std::string, std::pair<uint64_t, uint64_t>> Sizes;
  for (const auto &[Name, Path] : mccasformats::v1::testing::loadElfCorpus()) {
    std::string Bytes = mccasformats::v1::testing::readFile(Path);
    elf::File F = cantFail(elf::parseFile(Bytes, Name));
    std::string Image = Bytes;
    if (!resolveDebugFields(F, Image, false))
      continue;
    for (uint32_t I = 1; I < F.Sections.size(); ++I) {
      const elf::Section &S = F.Sections[I];
      if (S.Type != elf::SHT_RELA || S.Info >= F.Sections.size())
        continue;
      std::optional<SiteContext> C = siteContext(F, I, Image);
      if (!C)
        continue;
      std::string_view Entries = F.contents(S);
      CodedEntries Coded = encodeRelocationsAtSites(Entries, *C);
      std::string Back(Entries.size(), '\0');
      ASSERT_FALSE(static_cast<bool>(decodeRelocationsAtSites(
          Coded.Stream, Entries.size() / elf::RelaSize, *C, Back.data())));
      ASSERT_EQ(Back, Entries) << Name << " " << S.Name;
      auto &[Raw, Stored] = Sizes[std::string(F.Sections[S.Info].Name)];
      Raw += Entries.size();
      Stored += Coded.Stream.size();
    }
  }
  // String offsets cost their 3-byte hashes; everything else next to nothing
  // but a few bytes a section (which the small sections show). A coder that
  // finds no sites spends 80 to 100 in a thousand.
  const std::pair<const char *, uint64_t> MaxPerMille[] = {
      {".debug_info", 60}, {".debug_loclists", 30}, {".debug_rnglists", 50},
      {".debug_line", 80}, {".debug_aranges", 200},
  };
  for (const auto &[Section, Max] : MaxPerMille) {
    auto It = Sizes.find(Section);
    ASSERT_NE(It, Sizes.end()) << Section;
    EXPECT_LE(It->second.second * 1000, It->second.first * Max)
        << Section << ": " << It->second.second << " coded bytes for " << It->second.first;
  }
}

} // namespace
