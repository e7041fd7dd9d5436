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
            (Info2 >> 25) == (Info >> 25) && HaveB)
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

/// The CIE pointer of each frame description entry of an exception-frame
/// section is the distance back to its CIE, so it changes when a record
/// before it grows. It is stored against the distance to the last CIE before
/// it, plus 2^31, so that an entry pointing at that CIE (the usual case)
/// holds the same bytes wherever it sits, and the field never reads 0 (a CIE)
/// for a pointer inside the section. Record lengths are untouched, so both
/// directions walk the same records. Answers the number of fields rewritten.
size_t transformFrameEntries(std::string &Image, const macho::Section &S, bool Normalize) {
  constexpr uint32_t Bias = 0x80000000u;
  uint64_t Pos = 0, LastCIE = 0;
  bool HaveCIE = false;
  size_t Count = 0;
  char *Base = Image.data() + S.Offset;
  while (S.Size - Pos >= 8) {
    uint32_t Len = static_cast<uint32_t>(coding::readLE(std::string_view(Base + Pos, 4)));
    if (Len == 0 || Len == 0xffffffff || Len < 4 || Len > S.Size - Pos - 4)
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

} // namespace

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
      Count += transformFrameEntries(Image, S, Normalize);
  return Count;
}

namespace {

// x86_64 `call rel32` (0xe8), `jmp rel32` (0xe9) and `jcc rel32` (0x0f
// 0x80-0x8f): a 4-byte displacement from the end of the instruction, which is
// the end of the field.
constexpr size_t FieldSize = 4;

/// The field of a call or jump whose opcode starts at P, or 0.
size_t branchFieldAt(const char *Base, uint64_t P, uint64_t Size) {
  uint8_t Op = static_cast<uint8_t>(Base[P]);
  if ((Op == 0xe8 || Op == 0xe9) && Size - P >= 1 + FieldSize)
    return 1;
  if (Op == 0x0f && Size - P >= 2 + FieldSize && (static_cast<uint8_t>(Base[P + 1]) & 0xf0) == 0x80)
    return 2;
  return 0;
}
constexpr uint32_t S_ATTR_PURE_INSTRUCTIONS = 0x80000000u, S_ATTR_SOME_INSTRUCTIONS = 0x400u;

bool isCodeSection(const macho::Section &S) {
  return (S.Flags & (S_ATTR_PURE_INSTRUCTIONS | S_ATTR_SOME_INSTRUCTIONS)) != 0;
}

} // namespace

std::vector<LocalCall> takeLocalCalls(std::string &Image, const macho::File &F,
                                      const machocodec::SectionAtoms &Atoms) {
  std::vector<LocalCall> Calls;
  if (F.CpuType != macho::CPU_TYPE_X86_64)
    return Calls;
  for (uint32_t I = 0; I < F.Sections.size() && I < Atoms.size(); ++I) {
    const macho::Section &S = F.Sections[I];
    const std::vector<uint64_t> &Starts = Atoms[I];
    if (!isCodeSection(S) || S.isZeroFill() || Starts.empty() || S.Offset + S.Size > Image.size())
      continue;
    // Bytes that relocations rewrite are not calls of this kind.
    std::vector<bool> Relocated(S.Size, false);
    for (uint32_t R = 0; R < S.NReloc; ++R) {
      uint64_t At = S.RelOff + static_cast<uint64_t>(R) * macho::RelocationSize;
      if (At + 8 > Image.size())
        break;
      uint32_t Address = static_cast<uint32_t>(coding::readLE(std::string_view(Image).substr(At, 4)));
      uint32_t Info = static_cast<uint32_t>(coding::readLE(std::string_view(Image).substr(At + 4, 4)));
      if (Address & 0x80000000u)
        continue; // scattered
      uint64_t Len = uint64_t(1) << ((Info >> 25) & 3);
      for (uint64_t B = Address; B < Address + Len && B < S.Size; ++B)
        Relocated[B] = true;
    }
    char *Base = Image.data() + S.Offset;
    for (uint64_t P = 0; P < S.Size; ++P) {
      size_t At = branchFieldAt(Base, P, S.Size);
      if (At == 0)
        continue;
      uint64_t Field = P + At;
      if (std::any_of(Relocated.begin() + Field, Relocated.begin() + Field + FieldSize,
                      [](bool B) { return B; }))
        continue;
      int64_t Disp = static_cast<int32_t>(coding::readLE(std::string_view(Base + Field, 4)));
      int64_t Target = static_cast<int64_t>(Field + FieldSize) + Disp;
      if (Target < 0 || static_cast<uint64_t>(Target) >= S.Size)
        continue;
      auto It = std::lower_bound(Starts.begin(), Starts.end(), static_cast<uint64_t>(Target));
      if (It == Starts.end() || *It != static_cast<uint64_t>(Target))
        continue;
      Calls.push_back({I, Field, static_cast<uint64_t>(It - Starts.begin())});
      coding::writeLE(Base + Field, 0, FieldSize);
      P = Field + FieldSize - 1;
    }
  }
  return Calls;
}

bool restoreLocalCalls(std::string &Image, const macho::File &F,
                       const machocodec::SectionAtoms &Atoms, const std::vector<LocalCall> &Calls) {
  for (const LocalCall &C : Calls) {
    if (C.Section >= F.Sections.size() || C.Section >= Atoms.size() ||
        C.TargetAtom >= Atoms[C.Section].size())
      return false;
    const macho::Section &S = F.Sections[C.Section];
    if (S.isZeroFill() || C.Offset > S.Size || S.Size - C.Offset < FieldSize ||
        S.Offset + S.Size > Image.size())
      return false;
    uint64_t Target = Atoms[C.Section][C.TargetAtom];
    coding::writeLE(Image.data() + S.Offset + C.Offset, Target - (C.Offset + FieldSize),
                    FieldSize);
  }
  return true;
}

std::string encodeLocalCalls(const std::vector<LocalCall> &Calls) {
  std::string Out;
  coding::putULEB(Calls.size(), Out);
  uint32_t Section = UINT32_MAX;
  uint64_t End = 0, Target = 0;
  for (const LocalCall &C : Calls) {
    if (C.Section != Section)
      End = 0;
    Section = C.Section;
    coding::putULEB(C.Section, Out);
    coding::putULEB(C.Offset - End, Out);
    coding::putDelta(C.TargetAtom, Target, 8, Out);
    End = C.Offset + FieldSize;
    Target = C.TargetAtom;
  }
  return Out;
}

Error decodeLocalCalls(std::string_view Coded, std::vector<LocalCall> &Calls) {
  coding::Reader In(Coded);
  uint64_t N;
  if (!In.uleb(N) || N > Coded.size())
    return createStringError("local calls: count missing or larger than the data");
  Calls.clear();
  uint64_t Section = UINT64_MAX, End = 0, Target = 0;
  for (uint64_t I = 0; I < N; ++I) {
    uint64_t S, Gap;
    if (!In.uleb(S) || S > UINT32_MAX || !In.uleb(Gap))
      return createStringError("local call " + std::to_string(I) + " is cut short");
    if (S != Section)
      End = 0;
    if (S < Section && Section != UINT64_MAX)
      return createStringError("local call " + std::to_string(I) + " is out of section order");
    Section = S;
    LocalCall C;
    C.Section = static_cast<uint32_t>(S);
    C.Offset = End + Gap;
    if (C.Offset < End || !In.delta(Target, 8, C.TargetAtom))
      return createStringError("local call " + std::to_string(I) + " is cut short");
    End = C.Offset + FieldSize;
    Target = C.TargetAtom;
    Calls.push_back(C);
  }
  if (!In.atEnd())
    return createStringError(std::to_string(In.remaining()) + " bytes after the local calls");
  return Error::success();
}

} // namespace vorn::mccasformats::v1::fixups
