/*
 * Codes section headers, relocation entries and symbol entries as small differences from a
 * prediction, and restores them from those differences. Encoder and decoder keep the same running
 * state (previous entry, recent targets, section ends) and must update it in the same order, so a
 * change to one side needs its mirror on the other. Relocations decode in two passes:
 * decodeRelocations leaves the coded differences in the addend slots, and predictAddends later
 * adds the predictions, which may need DWARF fields that are already resolved. resolveDebugFields
 * and clearDebugFields share one walk over the absolute relocations, so they agree on which fields
 * are touched.
 */
#include "ElfCodec.h"

#include "Coding.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <unordered_map>

namespace vorn::mccasformats::v1::elfcodec {

using coding::putDelta;
using coding::putLE;
using coding::putULEB;
using coding::readLE;

namespace {

Error codecError(const std::string &Msg) {
  return createError(ErrorKind::Corrupt, Msg);
}

// Rounds V up to a multiple of Align. An alignment of 0 or 1 returns V as it is, which also keeps
// the modulo from dividing by zero. With V 70 and Align 16 the remainder is 6, so 10 is added and
// the result is 80.
uint64_t alignTo(uint64_t V, uint64_t Align) {
  if (Align <= 1)
    return V;
  uint64_t R = V % Align;
  return R ? V + (Align - R) : V;
}

/// The file position the next section's bytes are predicted at.
struct OffsetPredictor {
  // The first section with bytes is predicted right behind the ELF header.
  uint64_t End = elf::HeaderSize;
  uint64_t predict(uint64_t Align) const { return alignTo(End, Align); }
  void add(uint32_t Type, uint64_t Offset, uint64_t Size) {
    // Sections without bytes in the file leave End where it is, whatever offset their header
    // gives, so they do not disturb the prediction for the section after them.
    if (Type != elf::SHT_NOBITS && Type != elf::SHT_NULL && Size > 0)
      End = Offset + Size;
  }
};


/// Calls Field(offset in the file, size, value, target section, symbol) for
/// every absolute relocation of an uncompressed DWARF section of F.
template <typename Fn> void forEachDebugField(const elf::File &F, Fn Field) {
  for (const elf::Section &R : F.Sections) {
    // The Info field of a RELA section is the index of the section it patches; it comes from the
    // file, so it is checked before it is used as an index.
    if (R.Type != elf::SHT_RELA || R.Info >= F.Sections.size())
      continue;
    const elf::Section &Target = F.Sections[R.Info];
    if (!Target.isDebug() || Target.isCompressed() || !Target.hasFileBytes())
      continue;
    std::string_view Entries = F.contents(R);
    for (size_t I = 0; I + elf::RelaSize <= Entries.size(); I += elf::RelaSize) {
      uint64_t Offset = readLE(Entries.substr(I, 8));
      uint64_t Info = readLE(Entries.substr(I + 8, 8));
      uint64_t Addend = readLE(Entries.substr(I + 16, 8));
      unsigned Size = absoluteFieldSize(F.Machine, static_cast<uint32_t>(Info));
      // Offset is compared with the section size first, so that the subtraction cannot wrap. In a
      // section of 10 bytes, a 4-byte field at offset 6 is accepted and one at 7 is passed over.
      if (!Size || Offset > Target.Size || Target.Size - Offset < Size)
        continue;
      // The upper half of Info is the symbol index. A symbol of section 0 is undefined and adds
      // nothing, so the value is then the addend alone. The sum wraps modulo 2^64, which makes
      // negative addends come out right.
      uint64_t Sym = Info >> 32, Value = Addend;
      if (Sym < F.Symbols.size() && F.Symbols[Sym].Section != 0)
        Value += F.Symbols[Sym].Value;
      Field(Target.Offset + Offset, Size, Value, R.Info, Sym);
    }
  }
}

} // namespace

std::string encodeSectionHeaders(const elf::File &F, uint8_t Flags, std::string_view LocalCalls,
                                 std::string *Layout) {
  // The flag follows from the Layout pointer, so the flags byte matches where the fields really
  // go.
  if (Layout)
    Flags |= LayoutApart;
  std::string Out;
  Out.push_back(static_cast<char>(Flags));
  putULEB(F.Sections.size(), Out);
  // With no separate layout both names refer to the same string, and the loop below interleaves
  // all fields in one stream. The order of the calls is therefore part of the format.
  std::string &Fields = Layout ? *Layout : Out;
  OffsetPredictor Pred;
  uint64_t PrevName = 0;
  for (const elf::Section &S : F.Sections) {
    putDelta(S.NameOffset, PrevName, 4, Fields);
    PrevName = S.NameOffset;
    putULEB(S.Type, Fields);
    putULEB(S.Flags, Fields);
    putULEB(S.Addr, Fields);
    putULEB(S.AddrAlign, Fields);
    // The alignment is written before the offset because the decoder needs it for the same
    // prediction. If the last bytes end at 100 and the alignment is 16, 112 is predicted, and a
    // section that does start at 112 codes as a difference of 0.
    putDelta(S.Offset, Pred.predict(S.AddrAlign), 8, Out);
    Pred.add(S.Type, S.Offset, S.Size);
    putULEB(S.Size, Out);
    putULEB(S.Link, Fields);
    putULEB(S.Info, Fields);
    putULEB(S.EntSize, Fields);
  }
  // No length is stored for the local calls: they run to the end of the block, so nothing may be
  // appended after them.
  if (Flags & LocalCallSites)
    Out.append(LocalCalls);
  return Out;
}

// Appends the rebuilt 64-byte headers to Out. After an error Out may already hold some of them, so
// a caller has to discard it.
Error decodeSectionHeaders(std::string_view Coded, std::string_view Layout, std::string &Out,
                           uint8_t &Flags, std::string_view &LocalCalls) {
  coding::Reader R(Coded);
  uint64_t Count;
  if (!R.byte(Flags) || !R.uleb(Count))
    return codecError("section header table: missing flags or count");
  bool Apart = Flags & LayoutApart;
  coding::Reader L(Layout);
  // Offsets and sizes are read from R in both forms; the other fields come from L when the layout
  // is apart.
  coding::Reader &Fields = Apart ? L : R;
  // Every header codes to at least ten bytes: an offset, a size and eight
  // other fields.
  if (Apart ? Count > R.remaining() / 2 || Count > L.remaining() / 8 : Count > R.remaining() / 10)
    return codecError("section header table: " + std::to_string(Count) +
                      " headers cannot fit in " + std::to_string(R.remaining() + L.remaining()) +
                      " bytes");
  if (!Apart && !Layout.empty())
    return codecError("section header table: a layout that the flags do not name");
  OffsetPredictor Pred;
  uint64_t PrevName = 0;
  for (uint64_t I = 0; I < Count; ++I) {
    uint64_t Name, Type, SFlags, Addr, Offset, Size, Link, Info, Align, EntSize;
    // The reads have to stay in the encoder's order. The short-circuit evaluation also ensures
    // that Align is filled in before the offset prediction uses it.
    if (!Fields.delta(PrevName, 4, Name) || !Fields.uleb(Type) || !Fields.uleb(SFlags) ||
        !Fields.uleb(Addr) || !Fields.uleb(Align) ||
        !R.delta(Pred.predict(Align), 8, Offset) || !R.uleb(Size) || !Fields.uleb(Link) ||
        !Fields.uleb(Info) || !Fields.uleb(EntSize))
      return codecError("section header " + std::to_string(I) + ": truncated");
    // These three are written as four bytes below, where a larger value would lose its upper half
    // without notice.
    if (Type > UINT32_MAX || Link > UINT32_MAX || Info > UINT32_MAX)
      return codecError("section header " + std::to_string(I) + ": a 32-bit field is too large");
    // From here on the order is that of an ELF64 section header, not that of the coded stream,
    // where the alignment precedes the offset.
    putLE(Name, 4, Out);
    putLE(Type, 4, Out);
    putLE(SFlags, 8, Out);
    putLE(Addr, 8, Out);
    putLE(Offset, 8, Out);
    putLE(Size, 8, Out);
    putLE(Link, 4, Out);
    putLE(Info, 4, Out);
    putLE(Align, 8, Out);
    putLE(EntSize, 8, Out);
    Pred.add(static_cast<uint32_t>(Type), Offset, Size);
    PrevName = Name;
  }
  if (Apart && !L.atEnd())
    return codecError("section header table: " + std::to_string(L.remaining()) +
                      " bytes after the last header's layout");
  LocalCalls = {};
  if (Flags & LocalCallSites) {
    // The unread tail of Coded, as a view: it is valid for as long as the bytes behind Coded are.
    LocalCalls = Coded.substr(Coded.size() - R.remaining());
    return Error::success();
  }
  if (!R.atEnd())
    return codecError("section header table: " + std::to_string(R.remaining()) +
                      " bytes after the last header");
  return Error::success();
}

namespace {

/// The bytes an x86-64 relocation of type Type rewrites.
uint64_t x86FieldSize(uint32_t Type) {
  switch (Type) {
  case 1:  // R_X86_64_64
  case 16: // R_X86_64_DTPMOD64
  case 17: // R_X86_64_DTPOFF64
  case 18: // R_X86_64_TPOFF64
  case 24: // R_X86_64_PC64
  case 25: // R_X86_64_GOTOFF64
  case 26: // R_X86_64_GOTPC64
  case 33: // R_X86_64_SIZE64
    return 8;
  case 12: // R_X86_64_16
  case 13: // R_X86_64_PC16
    return 2;
  case 14: // R_X86_64_8
  case 15: // R_X86_64_PC8
    return 1;
  // A type not listed above counts as four bytes wide, such as R_X86_64_PC32 (2) and
  // R_X86_64_PLT32 (4).
  default:
    return 4;
  }
}

} // namespace

std::vector<uint32_t> frameSections(const elf::File &F) {
  std::vector<uint32_t> Out;
  // Index 0 is the null section. The result is in ascending order, and a file may contribute more
  // than one section of this name.
  for (uint32_t I = 1; I < F.Sections.size(); ++I) {
    const elf::Section &S = F.Sections[I];
    if (S.Name == ".eh_frame" && S.hasFileBytes() && !S.isCompressed())
      Out.push_back(I);
  }
  return Out;
}

fixups::CodeSections codeSections(std::string_view Image, const elf::File &F,
                                  const std::vector<std::vector<uint64_t>> &Atoms) {
  // There is an entry for each section even on other machines, so callers can index the result by
  // section number; the entries then keep their defaults.
  fixups::CodeSections Out(F.Sections.size());
  if (F.Machine != elf::EM_X86_64)
    return Out;
  for (uint32_t I = 0; I < F.Sections.size() && I < Atoms.size(); ++I) {
    const elf::Section &S = F.Sections[I];
    fixups::CodeSection &C = Out[I];
    C.Searched = S.Type == elf::SHT_PROGBITS && (S.Flags & elf::SHF_EXECINSTR) &&
                 S.hasFileBytes() && !S.isCompressed() && !S.isDebug();
    C.Offset = S.Offset;
    C.Size = S.Size;
    // Points into the caller's vectors, so Atoms has to outlive the result and must not be resized
    // meanwhile.
    C.AtomStarts = &Atoms[I];
  }
  for (const elf::Section &R : F.Sections) {
    if ((R.Type != elf::SHT_RELA && R.Type != elf::SHT_REL) || !R.hasFileBytes() ||
        R.Info >= Out.size() || !Out[R.Info].Searched || R.Offset > Image.size() ||
        R.Size > Image.size() - R.Offset)
      continue;
    // REL entries lack the addend, but their offset and info sit at the same places as in RELA
    // entries, so the reads below serve both kinds.
    uint64_t EntrySize = R.Type == elf::SHT_RELA ? elf::RelaSize : elf::RelSize;
    for (uint64_t E = 0; E + EntrySize <= R.Size; E += EntrySize) {
      std::string_view Entry = Image.substr(R.Offset + E, EntrySize);
      uint64_t Offset = coding::readLE(Entry.substr(0, 8));
      uint32_t Type = static_cast<uint32_t>(coding::readLE(Entry.substr(8, 4)));
      // Records the half-open range of bytes that the relocation rewrites: a PC32 at offset 0x10
      // gives 0x10 to 0x14.
      if (Offset < Out[R.Info].Size)
        Out[R.Info].Relocated.push_back({Offset, Offset + x86FieldSize(Type)});
    }
  }
  return Out;
}

namespace {

/// The addend prediction both directions make for one entry, and its update.
struct AddendPredictor {
  // May be null; the history of each symbol then makes all the predictions.
  const FieldAddend *Field;
  /// The previous addend of each symbol: by index while indices are small,
  /// as they are in a real symbol table.
  std::vector<uint64_t> Last;
  std::unordered_map<uint64_t, uint64_t> LastOfLarge;
  // Bounds Last to 8 MiB (2^20 entries of 8 bytes). Without the limit, a single entry with a
  // symbol index near 2^32 would make the vector grow to about 32 GiB, so larger indices go to the
  // map.
  static constexpr uint64_t MaxIndexed = 1u << 20;

  uint64_t predict(uint64_t Offset, uint32_t Type, uint64_t Sym) {
    // The field has priority. When it has no answer for this relocation, the last addend of the
    // symbol is used, or 0 for a symbol not met before.
    if (Field)
      if (std::optional<uint64_t> V = (*Field)(Offset, Type, Sym))
        return *V;
    if (Sym < MaxIndexed)
      return Sym < Last.size() ? Last[Sym] : 0;
    auto It = LastOfLarge.find(Sym);
    return It == LastOfLarge.end() ? 0 : It->second;
  }
  // Takes the real addend, not the coded difference, and is called after predict for the same
  // entry; otherwise the entry would predict itself.
  void seen(uint64_t Sym, uint64_t Addend) {
    if (Sym >= MaxIndexed) {
      LastOfLarge[Sym] = Addend;
      return;
    }
    if (Sym >= Last.size())
      Last.resize(Sym + 1, 0);
    Last[Sym] = Addend;
  }
};

} // namespace

namespace {

/// The (symbol, type) pairs of the last few entries, most recent first:
/// DWARF alternates between a few targets (strings, code, lists).
struct RecentTargets {
  // Three pairs, because the index shares two bits of the entry's head with the value 3, which
  // says that the pair is new. A larger Size would need a wider head.
  static constexpr size_t Size = 3;
  // Both directions start from pairs of zeros, so an opening entry with symbol 0 and type 0 is
  // already found at index 0.
  std::array<std::pair<uint64_t, uint64_t>, Size> Pairs{};
  /// The index of the pair, or Size when it is not among them.
  size_t find(uint64_t Sym, uint64_t Type) const {
    for (size_t I = 0; I < Size; ++I)
      if (Pairs[I] == std::make_pair(Sym, Type))
        return I;
    return Size;
  }
  void use(uint64_t Sym, uint64_t Type) {
    size_t I = find(Sym, Type);
    // Moves the pair to the front. From A, B, C, using B gives B, A, C; using a new D shifts all
    // of them and drops C, giving D, A, B.
    for (size_t J = I == Size ? Size - 1 : I; J > 0; --J)
      Pairs[J] = Pairs[J - 1];
    Pairs[0] = {Sym, Type};
  }
};

} // namespace

CodedEntries encodeRelocations(std::string_view Entries, const FieldAddend *Field) {
  CodedEntries Out;
  size_t N = Entries.size() / elf::RelaSize;
  Out.Stream.reserve(2 * N);
  Out.EntryEnds.reserve(N);
  uint64_t PrevOffset = 0, PrevSym = 0;
  RecentTargets Recent;
  AddendPredictor Pred{Field, {}, {}};
  for (size_t I = 0; I < N; ++I) {
    std::string_view E = Entries.substr(I * elf::RelaSize, elf::RelaSize);
    uint64_t Offset = readLE(E.substr(0, 8)), Info = readLE(E.substr(8, 8));
    uint64_t Addend = readLE(E.substr(16, 8)), Sym = Info >> 32, Type = Info & 0xffffffff;
    // The prediction is taken before the state is updated with this entry, as the decoder will
    // have to do.
    uint64_t Predicted = Pred.predict(Offset, static_cast<uint32_t>(Type), Sym);
    size_t Target = Recent.find(Sym, Type);
    // For an entry 4 bytes after the previous one, with the predicted addend and the most recent
    // pair, the zig-zag delta is 8, shifted to 64, and the addend bit makes it 68: one byte for
    // 24.
    putULEB((coding::zigzag(coding::fieldDelta(Offset, PrevOffset, 8)) << 3) |
                (Addend == Predicted ? 4 : 0) | Target,
            Out.Stream);
    if (Target == RecentTargets::Size) {
      putDelta(Sym, PrevSym, 4, Out.Stream);
      putULEB(Type, Out.Stream);
    }
    if (Addend != Predicted)
      putDelta(Addend, Predicted, 8, Out.Stream);
    Recent.use(Sym, Type);
    Pred.seen(Sym, Addend);
    Out.EntryEnds.push_back(Out.Stream.size());
    PrevOffset = Offset;
    PrevSym = Sym;
  }
  return Out;
}

Error decodeRelocations(std::string_view Stream, uint64_t Count, std::string &Out) {
  coding::Reader R(Stream);
  // Every entry codes to at least one byte.
  if (Count > Stream.size())
    return codecError("relocations: " + std::to_string(Count) + " entries cannot fit in " +
                      std::to_string(Stream.size()) + " bytes");
  uint64_t PrevOffset = 0, PrevSym = 0;
  RecentTargets Recent;
  Out.reserve(Out.size() + Count * elf::RelaSize);
  for (uint64_t I = 0; I < Count; ++I) {
    uint64_t Head, Sym, Type, Delta = 0;
    if (!R.uleb(Head))
      return codecError("relocation " + std::to_string(I) + ": truncated");
    // Undoes the packing of the head: the bits from 3 up are the offset delta, bit 2 tells that
    // the addend was predicted, and the low two bits select the pair.
    uint64_t Offset = coding::applyFieldDelta(PrevOffset, coding::unzigzag(Head >> 3), 8);
    size_t Target = Head & 3;
    if (Target < RecentTargets::Size) {
      std::tie(Sym, Type) = Recent.Pairs[Target];
    } else if (!R.delta(PrevSym, 4, Sym) || !R.uleb(Type) || Type > UINT32_MAX) {
      return codecError("relocation " + std::to_string(I) + ": truncated or bad type");
    }
    uint64_t Z;
    // With the bit set no difference follows and Delta stays 0, so predictAddends will store the
    // bare prediction.
    if (!(Head & 4)) {
      if (!R.uleb(Z))
        return codecError("relocation " + std::to_string(I) + ": truncated");
      Delta = static_cast<uint64_t>(coding::unzigzag(Z));
    }
    char Entry[elf::RelaSize];
    coding::writeLE(Entry, Offset, 8);
    coding::writeLE(Entry + 8, (Sym << 32) | Type, 8);
    coding::writeLE(Entry + 16, Delta, 8);
    Out.append(Entry, sizeof(Entry));
    // Recent pairs depend on symbols and types alone, which is why this pass can run before any
    // addend is known.
    Recent.use(Sym, Type);
    PrevOffset = Offset;
    PrevSym = Sym;
  }
  if (!R.atEnd())
    return codecError("relocations: bytes after the last entry");
  return Error::success();
}

// Works front to back, since the finished addend of one entry predicts the next one of the same
// symbol. Without a field, differences of 16 and 8 for one symbol become addends of 16 and 24. It
// may run only once over the entries: a second pass would add the predictions again.
void predictAddends(char *Entries, size_t Count, const FieldAddend *Field) {
  AddendPredictor Pred{Field, {}, {}};
  for (size_t I = 0; I < Count; ++I) {
    char *E = Entries + I * elf::RelaSize;
    std::string_view V(E, elf::RelaSize);
    uint64_t Offset = readLE(V.substr(0, 8)), Info = readLE(V.substr(8, 8));
    uint64_t Sym = Info >> 32;
    uint64_t Addend =
        readLE(V.substr(16, 8)) + Pred.predict(Offset, static_cast<uint32_t>(Info), Sym);
    coding::writeLE(E + 16, Addend, 8);
    Pred.seen(Sym, Addend);
  }
}

std::optional<FieldAddend> fieldAddends(const elf::File &F, uint32_t Rela,
                                        std::string_view Image) {
  const elf::Section &R = F.Sections[Rela];
  if (R.Type != elf::SHT_RELA || R.Info == 0 || R.Info >= F.Sections.size())
    return std::nullopt;
  const elf::Section &Target = F.Sections[R.Info];
  if (!Target.isDebug() || Target.isCompressed() || !Target.hasFileBytes())
    return std::nullopt;
  // The result keeps pointers into F and a view of Image, so both must outlive it.
  return FieldAddend(F, Target, Image);
}

namespace {

/// The end (value + size) of the previous symbol of each section index.
struct SymbolEnds {
  std::unordered_map<uint64_t, uint64_t> End;
  uint64_t predict(uint64_t Shndx) const {
    auto It = End.find(Shndx);
    return It == End.end() ? 0 : It->second;
  }
};

} // namespace

CodedEntries encodeSymbols(std::string_view Entries) {
  CodedEntries Out;
  size_t N = Entries.size() / elf::SymbolSize;
  Out.EntryEnds.reserve(N);
  uint64_t PrevName = 0, PrevShndx = 0;
  SymbolEnds Ends;
  for (size_t I = 0; I < N; ++I) {
    std::string_view E = Entries.substr(I * elf::SymbolSize, elf::SymbolSize);
    uint64_t Name = readLE(E.substr(0, 4)), Shndx = readLE(E.substr(6, 2));
    uint64_t Value = readLE(E.substr(8, 8)), Size = readLE(E.substr(16, 8));
    putDelta(Name, PrevName, 4, Out.Stream);
    Out.Stream.append(E.substr(4, 2));
    putDelta(Shndx, PrevShndx, 2, Out.Stream);
    // The section index is written before the value because it selects the prediction. After a
    // symbol at 0 with size 32, a symbol of the same section at 32 codes as 0, and one at 48 as
    // 16.
    putDelta(Value, Ends.predict(Shndx), 8, Out.Stream);
    putULEB(Size, Out.Stream);
    Ends.End[Shndx] = Value + Size;
    Out.EntryEnds.push_back(Out.Stream.size());
    PrevName = Name;
    PrevShndx = Shndx;
  }
  return Out;
}

Error decodeSymbols(std::string_view Stream, uint64_t Count, std::string &Out) {
  coding::Reader R(Stream);
  // Every entry codes to at least six bytes.
  if (Count > Stream.size() / 6)
    return codecError("symbols: " + std::to_string(Count) + " entries cannot fit in " +
                      std::to_string(Stream.size()) + " bytes");
  Out.reserve(Out.size() + Count * elf::SymbolSize);
  uint64_t PrevName = 0, PrevShndx = 0;
  SymbolEnds Ends;
  for (uint64_t I = 0; I < Count; ++I) {
    uint64_t Name, Shndx, Value, Size;
    std::string_view InfoOther;
    if (!R.delta(PrevName, 4, Name) || !R.bytes(2, InfoOther) || !R.delta(PrevShndx, 2, Shndx))
      return codecError("symbol " + std::to_string(I) + ": truncated");
    if (!R.delta(Ends.predict(Shndx), 8, Value) || !R.uleb(Size))
      return codecError("symbol " + std::to_string(I) + ": truncated");
    char Entry[elf::SymbolSize];
    coding::writeLE(Entry, Name, 4);
    Entry[4] = InfoOther[0];
    Entry[5] = InfoOther[1];
    coding::writeLE(Entry + 6, Shndx, 2);
    coding::writeLE(Entry + 8, Value, 8);
    coding::writeLE(Entry + 16, Size, 8);
    Out.append(Entry, sizeof(Entry));
    // Must be the same update as in encodeSymbols, wrap-around included, or the values that follow
    // in this section would shift.
    Ends.End[Shndx] = Value + Size;
    PrevName = Name;
    PrevShndx = Shndx;
  }
  if (!R.atEnd())
    return codecError("symbols: bytes after the last entry");
  return Error::success();
}

Error decodeSymbolsWhole(std::string_view Coded, std::string &Out) {
  coding::Reader R(Coded);
  uint64_t N;
  // An entry takes at least six bytes: two for info and other, and one for each of the four
  // numbers. Dividing the remaining size, rather than multiplying N, keeps a huge count from
  // overflowing the check.
  if (!R.uleb(N) || N > R.remaining() / 6)
    return codecError("symbols: missing or impossible count");
  uint64_t PrevName = 0, PrevShndx = 0;
  for (uint64_t I = 0; I < N; ++I) {
    uint64_t Name, Shndx, Value, Size;
    std::string_view InfoOther;
    // Unlike in decodeSymbols, the value is stored as it is, so no section ends are tracked here.
    if (!R.delta(PrevName, 4, Name) || !R.bytes(2, InfoOther) || !R.delta(PrevShndx, 2, Shndx) ||
        !R.uleb(Value) || !R.uleb(Size))
      return codecError("symbol " + std::to_string(I) + ": truncated");
    putLE(Name, 4, Out);
    Out.append(InfoOther);
    putLE(Shndx, 2, Out);
    putLE(Value, 8, Out);
    putLE(Size, 8, Out);
    PrevName = Name;
    PrevShndx = Shndx;
  }
  if (!R.atEnd())
    return codecError("symbols: bytes after the last entry");
  return Error::success();
}

StoredOffset storedOffsetKind(const elf::File &F, uint32_t Target, uint64_t Sym) {
  // Undefined symbols and section indices beyond the table, which include reserved ones such as
  // SHN_ABS, name no section to look up and count as resolved.
  if (Target >= F.Sections.size() || Sym >= F.Symbols.size() || F.Symbols[Sym].Section == 0 ||
      F.Symbols[Sym].Section >= F.Sections.size())
    return StoredOffset::Resolved;
  std::string_view Name = F.Sections[F.Symbols[Sym].Section].Name;
  if (Name == ".debug_info")
    return StoredOffset::InfoOffset;
  return Name == ".debug_str" && F.Sections[Target].Name == ".debug_info" ? StoredOffset::String
                                                                          : StoredOffset::Resolved;
}

bool resolveDebugFields(const elf::File &F, std::string &Image, bool All) {
  bool AllZero = true;
  forEachDebugField(F, [&](uint64_t At, unsigned Size, uint64_t Value, uint32_t Target,
                           uint64_t Sym) {
    // Read ahead of the write below and from F, so that the answer is about what the file held.
    // Fields that are not written because of their kind count too.
    AllZero &= readLE(F.Bytes.substr(At, Size)) == 0;
    if (All || storedOffsetKind(F, Target, Sym) == StoredOffset::Resolved)
      coding::writeLE(Image.data() + At, Value, Size);
  });
  return AllZero;
}

void clearDebugFields(const elf::File &F, std::string &Image) {
  // Clears the fields of all kinds, also those that resolveDebugFields left alone with All false.
  // When it answered true these were zero already, so the file comes back unchanged.
  forEachDebugField(F, [&](uint64_t At, unsigned Size, uint64_t, uint32_t, uint64_t) {
    coding::writeLE(Image.data() + At, 0, Size);
  });
}

} // namespace vorn::mccasformats::v1::elfcodec
