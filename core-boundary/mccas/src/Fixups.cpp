#include "Fixups.h"

#include "Coding.h"

#include <vector>

namespace vorn::mccasformats::v1::fixups {

namespace {

// Relocation types that matter here (both CPUs number them this way).
constexpr uint32_t X86_64_UNSIGNED = 0, X86_64_SUBTRACTOR = 5;
constexpr uint32_t ARM64_UNSIGNED = 0, ARM64_SUBTRACTOR = 1;

struct Fixup {
  uint32_t Offset; // in the section
  uint32_t Size;   // bytes
  uint64_t Bias;   // normalized = file value + Bias
};

bool isX86PCRelative(uint32_t Type) {
  // SIGNED, BRANCH, GOT_LOAD, GOT, SIGNED_1, SIGNED_2, SIGNED_4, TLV: the
  // field is a 32-bit displacement from the end of the field.
  return Type == 1 || Type == 2 || Type == 3 || Type == 4 || (Type >= 6 && Type <= 9);
}

/// The fields of one section to rewrite, in relocation order; fields that
/// overlap an earlier one are left alone.
std::vector<Fixup> collectFixups(const macho::File &F, const macho::Section &S,
                                 std::string_view Image) {
  std::vector<Fixup> Out;
  std::vector<bool> Covered(S.Size, false);
  bool Arm = F.CpuType == macho::CPU_TYPE_ARM64;
  auto SectionAddr = [&](uint32_t Ordinal, uint64_t &A) {
    if (Ordinal == 0 || Ordinal > F.Sections.size())
      return false;
    A = F.Sections[Ordinal - 1].Addr;
    return true;
  };
  for (uint32_t I = 0; I < S.NReloc; ++I) {
    uint64_t R = S.RelOff + static_cast<uint64_t>(I) * macho::RelocationSize;
    if (R + 8 > Image.size())
      break;
    uint32_t Address = static_cast<uint32_t>(coding::readLE(Image.substr(R, 4)));
    uint32_t Info = static_cast<uint32_t>(coding::readLE(Image.substr(R + 4, 4)));
    if (Address & 0x80000000)
      continue;
    uint32_t Sym = Info & 0xffffff, Type = Info >> 28, Size = 1u << ((Info >> 25) & 3);
    bool PCRel = (Info >> 24) & 1, Extern = (Info >> 27) & 1;
    uint64_t Place = S.Addr + Address;
    uint64_t Bias = 0;
    bool Take = false;
    uint32_t SubType = Arm ? ARM64_SUBTRACTOR : X86_64_SUBTRACTOR;
    uint32_t UnsignedType = Arm ? ARM64_UNSIGNED : X86_64_UNSIGNED;
    if (Type == SubType && I + 1 < S.NReloc && R + 16 <= Image.size() &&
        (Size == 4 || Size == 8)) {
      // A - B + addend: the field holds the addend, which for a label B
      // before the field is minus their distance.
      uint64_t R2 = R + 8;
      uint32_t Address2 = static_cast<uint32_t>(coding::readLE(Image.substr(R2, 4)));
      uint32_t Info2 = static_cast<uint32_t>(coding::readLE(Image.substr(R2 + 4, 4)));
      uint64_t B = 0;
      bool HaveB = Extern ? Sym < F.Symbols.size() : SectionAddr(Sym, B);
      if (Extern && HaveB)
        B = F.Symbols[Sym].Value;
      if (Address2 == Address && (Info2 >> 28) == UnsignedType && (Info2 >> 25) == (Info >> 25) &&
          HaveB) {
        Bias = Place - B;
        Take = true;
      }
      ++I; // the pair's second entry names the other term
    } else if (Type == UnsignedType && !PCRel && !Extern && (Size == 4 || Size == 8)) {
      uint64_t A;
      if (SectionAddr(Sym, A)) {
        Bias = 0 - A;
        Take = true;
      }
    } else if (!Arm && PCRel && !Extern && Size == 4 && isX86PCRelative(Type)) {
      uint64_t A;
      if (SectionAddr(Sym, A)) {
        Bias = Place + 4 - A;
        Take = true;
      }
    }
    if (!Take || Address > S.Size || Size > S.Size - Address)
      continue;
    bool Free = true;
    for (uint32_t B = 0; B < Size; ++B)
      Free &= !Covered[Address + B];
    if (!Free)
      continue;
    for (uint32_t B = 0; B < Size; ++B)
      Covered[Address + B] = true;
    Out.push_back({Address, Size, Bias});
  }
  return Out;
}

} // namespace

size_t transformFixups(std::string &Image, const macho::File &F, bool Normalize) {
  size_t Count = 0;
  for (const macho::Section &S : F.Sections) {
    if (S.NReloc == 0 || S.isZeroFill() || S.Size == 0 ||
        S.Offset + S.Size > Image.size())
      continue;
    for (const Fixup &X : collectFixups(F, S, Image)) {
      char *P = Image.data() + S.Offset + X.Offset;
      uint64_t V = coding::readLE(std::string_view(P, X.Size));
      V = Normalize ? V + X.Bias : V - X.Bias;
      coding::writeLE(P, V, X.Size);
      ++Count;
    }
  }
  return Count;
}

} // namespace vorn::mccasformats::v1::fixups
