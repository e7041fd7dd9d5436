#include "Fixups.h"

#include "Coding.h"

#include <algorithm>

namespace vorn::mccasformats::v1::fixups {

namespace {

// Relocation types that matter here (both CPUs number them this way).
constexpr uint32_t X86_64_UNSIGNED = 0, X86_64_SUBTRACTOR = 5;
constexpr uint32_t ARM64_UNSIGNED = 0, ARM64_SUBTRACTOR = 1;

bool isX86PCRelative(uint32_t Type) {
  // SIGNED, BRANCH, GOT_LOAD, GOT, SIGNED_1, SIGNED_2, SIGNED_4, TLV: the
  // field is a 32-bit displacement from the end of the field.
  return Type == 1 || Type == 2 || Type == 3 || Type == 4 || (Type >= 6 && Type <= 9);
}

class SectionFixups {
public:
  SectionFixups(std::string &Image, const macho::File &F, const machocodec::SectionAtoms &Atoms,
                const macho::Section &S, std::vector<uint64_t> &Hints, bool Normalize)
      : Image(Image), F(F), Atoms(Atoms), S(S), Hints(Hints), Normalize(Normalize),
        Covered(S.Size, false) {}

  size_t run() {
    bool Arm = F.CpuType == macho::CPU_TYPE_ARM64;
    uint32_t SubType = Arm ? ARM64_SUBTRACTOR : X86_64_SUBTRACTOR;
    uint32_t UnsignedType = Arm ? ARM64_UNSIGNED : X86_64_UNSIGNED;
    size_t Count = 0, NextHint = 0;
    for (uint32_t I = 0; I < S.NReloc; ++I) {
      uint64_t R = S.RelOff + static_cast<uint64_t>(I) * macho::RelocationSize;
      if (R + 8 > Image.size())
        break;
      uint32_t Address =
          static_cast<uint32_t>(coding::readLE(std::string_view(Image).substr(R, 4)));
      uint32_t Info =
          static_cast<uint32_t>(coding::readLE(std::string_view(Image).substr(R + 4, 4)));
      size_t HintIndex = hasTargetHint(Info) ? NextHint++ : SIZE_MAX;
      uint32_t Sym = Info & 0xffffff, Type = Info >> 28, Size = 1u << ((Info >> 25) & 3);
      bool PCRel = (Info >> 24) & 1, Extern = (Info >> 27) & 1;
      uint64_t Place = S.Addr + Address;
      if (Address & 0x80000000)
        continue;
      if (Type == SubType && I + 1 < S.NReloc && R + 16 <= Image.size() &&
          (Size == 4 || Size == 8)) {
        // A - B + addend: the field holds the addend, which for a label B
        // before the field is minus their distance.
        uint32_t Address2 =
            static_cast<uint32_t>(coding::readLE(std::string_view(Image).substr(R + 8, 4)));
        uint32_t Info2 =
            static_cast<uint32_t>(coding::readLE(std::string_view(Image).substr(R + 12, 4)));
        if (hasTargetHint(Info2))
          ++NextHint;
        ++I; // the pair's second entry names the other term
        uint64_t B = 0;
        bool HaveB = Extern ? Sym < F.Symbols.size() : sectionAddr(Sym, B);
        if (Extern && HaveB)
          B = F.Symbols[Sym].Value;
        if (Address2 == Address && (Info2 >> 28) == UnsignedType &&
            ((Info2 >> 25) & 3) == ((Info >> 25) & 3) && HaveB)
          Count += apply(Address, Size, Place - B);
      } else if (Type == UnsignedType && !PCRel && !Extern && (Size == 4 || Size == 8)) {
        Count += applyTargeted(Address, Size, Sym, 0, HintIndex);
      } else if (F.CpuType != macho::CPU_TYPE_ARM64 && PCRel && !Extern && Size == 4 &&
                 isX86PCRelative(Type)) {
        Count += applyTargeted(Address, Size, Sym, Place + 4, HintIndex);
      }
    }
    return Count;
  }

private:
  bool sectionAddr(uint32_t Ordinal, uint64_t &A) const {
    if (Ordinal == 0 || Ordinal > F.Sections.size())
      return false;
    A = F.Sections[Ordinal - 1].Addr;
    return true;
  }

  /// Claims the field's bytes; fields outside the section or overlapping an
  /// earlier one are left alone.
  bool claim(uint32_t Address, uint32_t Size) {
    if (Address > S.Size || Size > S.Size - Address)
      return false;
    for (uint32_t B = 0; B < Size; ++B)
      if (Covered[Address + B])
        return false;
    for (uint32_t B = 0; B < Size; ++B)
      Covered[Address + B] = true;
    return true;
  }

  size_t apply(uint32_t Address, uint32_t Size, uint64_t Bias) {
    if (!claim(Address, Size))
      return 0;
    char *P = Image.data() + S.Offset + Address;
    uint64_t V = coding::readLE(std::string_view(P, Size));
    coding::writeLE(P, Normalize ? V + Bias : V - Bias, Size);
    return 1;
  }

  /// A field whose value is the address of a target in section Ordinal, less
  /// Base: stored relative to the target's atom.
  size_t applyTargeted(uint32_t Address, uint32_t Size, uint32_t Ordinal, uint64_t Base,
                       size_t HintIndex) {
    uint64_t SecAddr;
    if (!sectionAddr(Ordinal, SecAddr) || !claim(Address, Size))
      return 0;
    const std::vector<uint64_t> &Starts = Atoms[Ordinal - 1];
    char *P = Image.data() + S.Offset + Address;
    uint64_t V = coding::readLE(std::string_view(P, Size));
    uint64_t Hint = 0;
    if (Normalize) {
      // The atom the target falls in; the value with its addend may point
      // a little outside, which any atom still rebuilds exactly.
      uint64_t Target = Size == 4 ? static_cast<uint64_t>(
                                        static_cast<int64_t>(static_cast<int32_t>(V))) +
                                        Base
                                  : V + Base;
      uint64_t Off = Target - SecAddr;
      if (!Starts.empty() && Target >= SecAddr && Off < F.Sections[Ordinal - 1].Size) {
        auto It = std::upper_bound(Starts.begin(), Starts.end(), Off);
        Hint = static_cast<uint64_t>(It - Starts.begin());
      }
      if (HintIndex != SIZE_MAX) {
        if (Hints.size() <= HintIndex)
          Hints.resize(HintIndex + 1, 0);
        Hints[HintIndex] = Hint;
      }
    } else if (HintIndex < Hints.size() && Hints[HintIndex] <= Starts.size()) {
      Hint = Hints[HintIndex];
    }
    uint64_t Bias = Base - SecAddr - (Hint ? Starts[Hint - 1] : 0);
    coding::writeLE(P, Normalize ? V + Bias : V - Bias, Size);
    return 1;
  }

  std::string &Image;
  const macho::File &F;
  const machocodec::SectionAtoms &Atoms;
  const macho::Section &S;
  std::vector<uint64_t> &Hints;
  bool Normalize;
  std::vector<bool> Covered;
};

} // namespace

/// The CIE pointer of each frame description entry of an exception-frame
/// section is the distance back to its CIE, so it changes when a record
/// before it grows. It is stored against the distance to the last CIE before
/// it, plus 2^31, so that an entry pointing at that CIE (the usual case)
/// holds the same bytes wherever it sits, and the field never reads 0 (a CIE)
/// for a pointer inside the section. Record lengths are untouched, so both
/// directions walk the same records.
size_t transformFrameEntries(std::string &Image, uint64_t Offset, uint64_t Size, bool Normalize) {
  constexpr uint32_t Bias = 0x80000000u;
  uint64_t Pos = 0, LastCIE = 0;
  bool HaveCIE = false;
  size_t Count = 0;
  char *Base = Image.data() + Offset;
  while (Size - Pos >= 8) {
    uint32_t Len = static_cast<uint32_t>(coding::readLE(std::string_view(Base + Pos, 4)));
    if (Len == 0 || Len == 0xffffffff || Len < 4 || Len > Size - Pos - 4)
      break; // the end, a 64-bit record or damage: the rest stays as it is
    uint64_t IdAt = Pos + 4;
    uint32_t Id = static_cast<uint32_t>(coding::readLE(std::string_view(Base + IdAt, 4)));
    if (Id == 0) {
      LastCIE = Pos;
      HaveCIE = true;
    } else if (HaveCIE) {
      uint32_t Distance = static_cast<uint32_t>(IdAt - LastCIE);
      uint32_t V = Normalize ? Id - Distance + Bias : Id + Distance - Bias;
      coding::writeLE(Base + IdAt, V, 4);
      ++Count;
    }
    Pos += 4 + static_cast<uint64_t>(Len);
  }
  return Count;
}

size_t transformFixups(std::string &Image, const macho::File &F,
                       const machocodec::SectionAtoms &Atoms, TargetHints &Hints, bool Normalize) {
  size_t Count = 0;
  Hints.resize(F.Sections.size());
  for (size_t I = 0; I < F.Sections.size(); ++I) {
    const macho::Section &S = F.Sections[I];
    if (S.NReloc == 0 || S.isZeroFill() || S.Size == 0 || S.Offset + S.Size > Image.size())
      continue;
    Count += SectionFixups(Image, F, Atoms, S, Hints[I], Normalize).run();
  }
  for (const macho::Section &S : F.Sections)
    if (S.SectName == "__eh_frame" && !S.isZeroFill() && S.Offset + S.Size <= Image.size())
      Count += transformFrameEntries(Image, S.Offset, S.Size, Normalize);
  return Count;
}

namespace {

constexpr uint32_t S_ATTR_PURE_INSTRUCTIONS = 0x80000000u, S_ATTR_SOME_INSTRUCTIONS = 0x400u;

bool isCodeSection(const macho::Section &S) {
  return (S.Flags & (S_ATTR_PURE_INSTRUCTIONS | S_ATTR_SOME_INSTRUCTIONS)) != 0;
}

} // namespace

std::vector<std::pair<uint64_t, uint64_t>> relocatedFields(std::string_view Image,
                                                           const macho::Section &S) {
  std::vector<std::pair<uint64_t, uint64_t>> Fields;
  forEachRelocation(Image, S, [&](uint32_t Address, uint32_t Info) {
    Fields.push_back({Address, uint64_t(Address) + (uint64_t(1) << ((Info >> 25) & 3))});
  });
  return Fields;
}

CodeSections codeSections(const std::string &Image, const macho::File &F,
                          const machocodec::SectionAtoms &Atoms) {
  CodeSections Out(F.Sections.size());
  if (F.CpuType != macho::CPU_TYPE_X86_64)
    return Out;
  for (uint32_t I = 0; I < F.Sections.size() && I < Atoms.size(); ++I) {
    const macho::Section &S = F.Sections[I];
    CodeSection &C = Out[I];
    C.Searched = isCodeSection(S) && !S.isZeroFill();
    C.Offset = S.Offset;
    C.Size = S.Size;
    C.AtomStarts = &Atoms[I];
    if (C.Searched)
      C.Relocated = relocatedFields(Image, S);
  }
  return Out;
}

} // namespace vorn::mccasformats::v1::fixups
