/*
 * Swaps the displacement of each x86-64 branch or address load that lands on an atom start of its
 * own section for an entry in a call list, and computes it again from that list. Taking scans
 * bytes and records section, field offset and atom index; restoring looks the atom up in the
 * starts it is given, so it needs the same sections and atom order. The encoder relies on the
 * order in which the scan emits calls, by section and then by rising offset, since it writes gaps
 * rather than positions.
 */
#include "LocalCalls.h"

#include "Coding.h"

#include <algorithm>

namespace vorn::mccasformats::v1::fixups {

namespace {

// `call rel32` (0xe8), `jmp rel32` (0xe9), `jcc rel32` (0x0f 0x80-0x8f) and
// a 64-bit `lea` of a RIP-relative address (REX.W prefix 0x48-0x4f, 0x8d,
// ModRM with mod 0 and r/m 5: a function's address taken, as for a callback):
// a 4-byte displacement from the end of the instruction, which is the end of
// the field.
constexpr size_t FieldSize = 4;

/// The field of a call, jump or address load whose instruction starts at P,
/// or 0.
size_t branchFieldAt(const char *Base, uint64_t P, uint64_t Size) {
  uint8_t Op = static_cast<uint8_t>(Base[P]);
  // The result is the distance from P to the field, so 0 is free to mean no match. The caller
  // keeps P below Size, so the subtraction cannot wrap, and a match guarantees that all four field
  // bytes lie inside the section.
  if ((Op == 0xe8 || Op == 0xe9) && Size - P >= 1 + FieldSize)
    return 1;
  if (Op == 0x0f && Size - P >= 2 + FieldSize && (static_cast<uint8_t>(Base[P + 1]) & 0xf0) == 0x80)
    return 2;
  if ((Op & 0xf8) == 0x48 && Size - P >= 3 + FieldSize && static_cast<uint8_t>(Base[P + 1]) == 0x8d &&
      (static_cast<uint8_t>(Base[P + 2]) & 0xc7) == 0x05)
    return 3;
  return 0;
}

} // namespace

std::vector<LocalCall> takeLocalCalls(std::string &Image, const CodeSections &Sections) {
  std::vector<LocalCall> Calls;
  for (uint32_t I = 0; I < Sections.size(); ++I) {
    const CodeSection &S = Sections[I];
    if (!S.Searched || !S.AtomStarts || S.AtomStarts->empty() || S.Offset > Image.size() ||
        S.Size > Image.size() - S.Offset)
      continue;
    const std::vector<uint64_t> &Starts = *S.AtomStarts;
    // Bytes that relocations rewrite are not calls of this kind.
    std::vector<bool> Relocated(S.Size, false);
    for (const auto &[Begin, End] : S.Relocated)
      for (uint64_t B = Begin; B < End && B < S.Size; ++B)
        Relocated[B] = true;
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
      // Only an exact atom start counts, so a jump into the middle of an atom keeps its bytes. The
      // scan does not track instruction boundaries; a chance match still comes back, because
      // restoring recomputes the same four bytes.
      auto It = std::lower_bound(Starts.begin(), Starts.end(), static_cast<uint64_t>(Target));
      if (It == Starts.end() || *It != static_cast<uint64_t>(Target))
        continue;
      Calls.push_back({I, Field, static_cast<uint64_t>(It - Starts.begin())});
      coding::writeLE(Base + Field, 0, FieldSize);
      // The loop's increment then lands just past the field, so taken fields do not overlap.
      P = Field + FieldSize - 1;
    }
  }
  return Calls;
}

bool restoreLocalCalls(std::string &Image, const CodeSections &Sections,
                       const std::vector<LocalCall> &Calls) {
  for (const LocalCall &C : Calls) {
    if (C.Section >= Sections.size())
      return false;
    const CodeSection &S = Sections[C.Section];
    // Testing the offset against the size first keeps the subtraction from wrapping. A failure
    // here leaves the calls before it already written.
    if (!S.Searched || !S.AtomStarts || C.TargetAtom >= S.AtomStarts->size() ||
        C.Offset > S.Size || S.Size - C.Offset < FieldSize || S.Offset > Image.size() ||
        S.Size > Image.size() - S.Offset)
      return false;
    uint64_t Target = (*S.AtomStarts)[C.TargetAtom];
    // Backward targets wrap modulo 2^64 and the low four bytes are kept: target 0 with the field
    // at 17 gives 0 - 21, stored as eb ff ff ff.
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
    // Fields at 17 and 32 of one section give gaps 17 and 32 - 21 = 11.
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
    // A sum below End means the gap overflowed 64 bits.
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
