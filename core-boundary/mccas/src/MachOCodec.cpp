/*
 * Codes Mach-O load commands, relocations and symbols as differences from predicted values, and
 * restores the raw bytes from them. The coded streams carry no field names or positions, so
 * encoder and decoder must visit the same fields in the same order and make the same predictions.
 * Load commands ensure this by running one function, codeCommand, in both directions, while
 * relocations and symbols have paired loops that must be changed together. Symbols can be decoded
 * only with the sections, string table and atom starts they were encoded with. The decoders append
 * to Out as they go, so after an error it can hold part of the result.
 */
#include "MachOCodec.h"

#include "Coding.h"

#include <algorithm>

namespace vorn::mccasformats::v1::machocodec {

using namespace coding;

namespace {

Error codecError(const std::string &Msg) { return createStringError(Msg); }

// Rounds V up to a multiple of 2^Log2: 0x13 with Log2 4 gives 0x20. An exponent of 32 or more
// comes from the file unchecked and leaves V as it is, which avoids an oversized shift. The result
// is just a prediction, so it costs space when wrong but never correctness.
uint64_t alignUp(uint64_t V, uint32_t Log2) {
  if (Log2 >= 32)
    return V;
  uint64_t A = uint64_t(1) << Log2;
  return (V + A - 1) & ~(A - 1);
}

bool isLinkeditData(uint32_t Cmd) {
  // These commands have two 4-byte words, at offsets 8 and 12, moved to the distinct data.
  // Changing the list changes the coded form, so data written with the old list would no longer
  // decode.
  switch (Cmd) {
  case 0x1d: case 0x1e: case 0x26: case 0x29: case 0x2b: case 0x2e: case 0x80000033:
  case 0x80000034: case 0x36:
    return true;
  default:
    return false;
  }
}

/// Runs over one load command's per-object fields in both directions: when
/// splitting it reads them from the command and zeroes them in the template;
/// when merging it reads them from the distinct data into the template.
class FieldCoder {
public:
  // Splitting.
  FieldCoder(std::string &Template, std::string &Distinct)
      : Cmd(&Template), Distinct(&Distinct) {}
  // Merging.
  FieldCoder(std::string &Command, Reader &In) : Cmd(&Command), In(&In) {}

  bool field(size_t Off, size_t N, uint64_t Pred, uint64_t &V) {
    // Off is tested first so that the subtraction cannot wrap.
    if (Off > Cmd->size() || N > Cmd->size() - Off)
      return false;
    char *P = Cmd->data() + Off;
    // A set Distinct means splitting. In both directions V ends up as the real value, so
    // predictions built on it agree.
    if (Distinct) {
      V = readLE(std::string_view(P, N));
      putDelta(V, Pred, N, *Distinct);
      // Zeroing the field lets commands that differ only in such fields share one template.
      writeLE(P, 0, N);
      return true;
    }
    if (!In->delta(Pred, N, V))
      return false;
    writeLE(P, V, N);
    return true;
  }
  // Reads bytes that stay in the template. It must not be used on an offset that field handles,
  // because splitting would see the value before it is zeroed and merging would see the zero. A
  // range outside the command reads as 0.
  uint64_t shared(size_t Off, size_t N) const {
    if (Off > Cmd->size() || N > Cmd->size() - Off)
      return 0;
    return readLE(std::string_view(Cmd->data() + Off, N));
  }

private:
  std::string *Cmd;
  std::string *Distinct = nullptr;
  Reader *In = nullptr;
};

/// Layout seen so far, for the predictions.
struct Layout {
  // HeaderEnd predicts where a segment's data starts in the file. RelocEnd is the end of the last
  // relocation table seen, and it carries over from one command to the next, up to the symbol
  // table.
  uint64_t HeaderEnd = 0;
  uint64_t RelocEnd = 0;
};

// The order of the field calls is the order of the stream. A prediction may use only template
// bytes and fields coded before it, since merging knows nothing else at that point.
bool codeCommand(FieldCoder &C, Layout &L) {
  uint32_t Cmd = static_cast<uint32_t>(C.shared(0, 4));
  uint64_t V = 0;
  switch (Cmd) {
  case macho::LC_SEGMENT_64: {
    uint64_t VMAddr, VMSize, FileOff, FileSize;
    if (!C.field(24, 8, 0, VMAddr) || !C.field(32, 8, 0, VMSize) ||
        !C.field(40, 8, L.HeaderEnd, FileOff) || !C.field(48, 8, VMSize, FileSize))
      return false;
    uint64_t NSects = C.shared(64, 4);
    uint64_t AddrEnd = VMAddr, FileEnd = FileOff;
    // NSects comes from the template. If it is too large for the command, the bounds check in
    // field ends the loop.
    for (uint64_t I = 0; I < NSects; ++I) {
      size_t B = macho::SegmentCommandSize + I * macho::SectionHeaderSize;
      uint32_t Align = static_cast<uint32_t>(C.shared(B + 52, 4));
      uint32_t Type = static_cast<uint32_t>(C.shared(B + 64, 4)) & macho::SECTION_TYPE;
      bool ZeroFill = Type == macho::S_ZEROFILL || Type == macho::S_GB_ZEROFILL ||
                      Type == macho::S_THREAD_LOCAL_ZEROFILL;
      uint64_t Addr, Size, Offset, RelOff, NReloc;
      // A section is expected to start where the previous one ended, rounded up to its own
      // alignment: after a section at 0 of size 0x13, one aligned to 8 is predicted at 0x18.
      // NReloc is coded before RelOff, although it lies after it in the header, because a section
      // without relocations is predicted to have offset 0.
      if (!C.field(B + 32, 8, alignUp(AddrEnd, Align), Addr) || !C.field(B + 40, 8, 0, Size) ||
          !C.field(B + 48, 4, ZeroFill ? 0 : alignUp(FileEnd, Align), Offset) ||
          !C.field(B + 60, 4, 0, NReloc) ||
          !C.field(B + 56, 4, NReloc ? L.RelocEnd : 0, RelOff))
        return false;
      AddrEnd = Addr + Size;
      // Zero-fill sections use addresses but no file space, so they move AddrEnd and leave FileEnd
      // alone.
      if (!ZeroFill && Size)
        FileEnd = Offset + Size;
      if (NReloc)
        L.RelocEnd = RelOff + NReloc * macho::RelocationSize;
    }
    return true;
  }
  case macho::LC_SYMTAB: {
    uint64_t SymOff, NSyms, StrOff, StrSize;
    // The symbol table is expected after the relocations, rounded up to 8, and the strings right
    // after it. With relocations ending at 0x1f4 and three 16-byte symbols, the predictions are
    // 0x1f8 and 0x228.
    return C.field(8, 4, alignUp(L.RelocEnd, 3), SymOff) && C.field(12, 4, 0, NSyms) &&
           C.field(16, 4, SymOff + NSyms * macho::NListSize, StrOff) &&
           C.field(20, 4, 0, StrSize);
  }
  case macho::LC_DYSYMTAB: {
    uint64_t ILocal, NLocal, IExt, NExt, IUndef, NUndef;
    // The three symbol groups are expected back to back: 2 local and 3 external symbols predict
    // that the undefined ones start at index 5.
    if (!C.field(8, 4, 0, ILocal) || !C.field(12, 4, 0, NLocal) ||
        !C.field(16, 4, ILocal + NLocal, IExt) || !C.field(20, 4, 0, NExt) ||
        !C.field(24, 4, IExt + NExt, IUndef) || !C.field(28, 4, 0, NUndef))
      return false;
    for (size_t Off = 32; Off < 80; Off += 4)
      if (!C.field(Off, 4, 0, V))
        return false;
    return true;
  }
  default:
    // A command of another kind stays whole in its template and adds nothing to the distinct data.
    if (isLinkeditData(Cmd))
      return C.field(8, 4, 0, V) && C.field(12, 4, 0, V);
    return true;
  }
}

} // namespace

std::optional<SplitLoadCommands> splitLoadCommands(const macho::File &F, uint8_t Flags) {
  SplitLoadCommands S;
  S.Distinct.push_back(static_cast<char>(Flags));
  Layout L;
  // mergeLoadCommands must be given this same value, or the segments' file offsets come out wrong.
  L.HeaderEnd = macho::HeaderSize + static_cast<uint64_t>(F.SizeOfCmds);
  // The parser sorts Ranges by start, so the commands come in file order. L and S.Distinct run on
  // across them.
  for (const macho::FileRange &R : F.Ranges) {
    if (R.Kind != macho::FileRange::LoadCommand)
      continue;
    std::string T(F.Bytes.substr(R.Begin, R.End - R.Begin));
    FieldCoder C(T, S.Distinct);
    // The parser has checked every command's size against its fields.
    if (!codeCommand(C, L))
      return std::nullopt;
    S.Templates.push_back(std::move(T));
  }
  return S;
}

Error mergeLoadCommands(std::string_view Distinct, const std::vector<std::string_view> &Templates,
                        uint64_t HeaderEnd, std::string &Out, uint8_t &Flags,
                        std::string_view &LocalCalls) {
  Reader In(Distinct);
  if (!In.byte(Flags))
    return codecError("the load commands' distinct data is empty");
  Layout L;
  L.HeaderEnd = HeaderEnd;
  for (size_t I = 0; I < Templates.size(); ++I) {
    std::string Cmd(Templates[I]);
    // The first 8 bytes hold the command number and size. In a shorter template shared could read
    // the number as 0 and the command would pass as one without fields.
    if (Cmd.size() < 8)
      return codecError("load command template " + std::to_string(I) + " has " +
                        std::to_string(Cmd.size()) + " bytes");
    FieldCoder C(Cmd, In);
    if (!codeCommand(C, L))
      return codecError("load command " + std::to_string(I) +
                        ": the distinct data runs out or the template is too short");
    Out.append(Cmd);
  }
  LocalCalls = {};
  // With this flag, bytes after the fields are expected and go to the caller. Without it they mean
  // that templates and data do not belong together.
  if (Flags & LocalCallSites) {
    LocalCalls = In.rest();
    return Error::success();
  }
  if (!In.atEnd())
    return codecError(std::to_string(In.remaining()) +
                      " bytes of distinct data left after the load commands");
  return Error::success();
}

namespace {

/// Bits of an entry's code that name its flag byte among K of them.
unsigned flagIndexBits(uint64_t K) { return K > 1 ? std::bit_width(K - 1) : 0; }

} // namespace

std::string encodeRelocations(std::string_view Entries, const std::vector<uint64_t> &Hints) {
  std::string Out;
  uint64_t N = Entries.size() / macho::RelocationSize;
  putULEB(N, Out);
  // The flag bytes in order of first use: a table has a few kinds of entry.
  std::string Flags;
  for (uint64_t I = 0; I < N; ++I) {
    // Byte 7 is the top byte of the little-endian info word. Flags holds each value once, so it
    // has at most 256 entries and its indexes fit LastSymbol.
    char F = Entries[I * 8 + 7];
    if (Flags.find(F) == std::string::npos)
      Flags.push_back(F);
  }
  putULEB(Flags.size(), Out);
  Out.append(Flags);
  // One kind needs 0 bits, two need 1, three or four need 2, and five need 3.
  unsigned Bits = flagIndexBits(Flags.size());
  // Entries of a kind name nearby symbols (or the same section) in turn.
  uint64_t LastSymbol[256] = {};
  uint64_t Prev = 0, NumHints = 0;
  for (uint64_t I = 0; I < N; ++I) {
    uint64_t Address = readLE(Entries.substr(I * 8, 4));
    uint64_t Info = readLE(Entries.substr(I * 8 + 4, 4));
    size_t Kind = Flags.find(static_cast<char>(Info >> 24));
    putDelta(Address, Prev, 4, Out);
    uint64_t Symbol = Info & 0xffffff;
    // The kind's index sits in the low bits, below the zigzag-coded difference. With three kinds,
    // index 1, last symbol 10 and symbol 12, the difference 2 becomes 4 and the result is (4 << 2)
    // | 1 = 17.
    putULEB((zigzag(static_cast<int64_t>(Symbol - LastSymbol[Kind])) << Bits) | Kind, Out);
    LastSymbol[Kind] = Symbol;
    Prev = Address;
    // Bit 27 is the extern bit. An entry with it clear has a hint.
    NumHints += !((Info >> 27) & 1);
  }
  // The hints have no count of their own, since the decoder derives it from the entries. So
  // exactly NumHints are written: missing ones as 0, surplus ones dropped.
  for (uint64_t I = 0; I < NumHints; ++I)
    putULEB(I < Hints.size() ? Hints[I] : 0, Out);
  return Out;
}

Error decodeRelocations(std::string_view Coded, std::string &Out, std::vector<uint64_t> &Hints) {
  Reader In(Coded);
  uint64_t N, K;
  // Each entry takes at least one byte, so a larger count cannot be valid. This also bounds the
  // loop below.
  if (!In.uleb(N) || N > Coded.size())
    return codecError("relocation count missing or larger than the block");
  std::string_view Flags;
  // More than 256 kinds would run past LastSymbol. Entries need at least one kind, and an empty
  // table has none.
  if (!In.uleb(K) || K > 256 || !In.bytes(K, Flags) || (N > 0) != (K > 0))
    return codecError("the relocations' flag bytes are missing or do not fit the count");
  unsigned Bits = flagIndexBits(K);
  uint64_t LastSymbol[256] = {};
  uint64_t Prev = 0, NumHints = 0;
  for (uint64_t I = 0; I < N; ++I) {
    uint64_t Address, Packed;
    // Two 24-bit symbols differ by at most 25 bits after zigzag, so anything above 26 is rejected.
    // The index needs its own test when K is not a power of two: three kinds use 2 bits, which can
    // also hold 3.
    if (!In.delta(Prev, 4, Address) || !In.uleb(Packed) || (Packed >> (26 + Bits)) ||
        (Packed & ((uint64_t(1) << Bits) - 1)) >= K)
      return codecError("relocation " + std::to_string(I) + " is cut short or invalid");
    size_t Kind = Packed & ((uint64_t(1) << Bits) - 1);
    uint64_t Symbol = LastSymbol[Kind] + static_cast<uint64_t>(unzigzag(Packed >> Bits));
    // A sum below zero wraps to a huge unsigned number, so this one test catches both ends.
    if (Symbol > 0xffffff)
      return codecError("relocation " + std::to_string(I) + " names a symbol past 24 bits");
    LastSymbol[Kind] = Symbol;
    uint64_t Info = Symbol | (uint64_t(static_cast<uint8_t>(Flags[Kind])) << 24);
    putLE(Address, 4, Out);
    putLE(Info, 4, Out);
    Prev = Address;
    NumHints += !((Info >> 27) & 1);
  }
  Hints.clear();
  for (uint64_t I = 0; I < NumHints; ++I) {
    uint64_t H;
    if (!In.uleb(H))
      return codecError("the target hints of the relocations are cut short");
    Hints.push_back(H);
  }
  if (!In.atEnd())
    return codecError(std::to_string(In.remaining()) + " bytes left after the relocations");
  return Error::success();
}

namespace {

// Predicts that the next name starts right after this one's terminating NUL: a three-letter name
// at offset 1 gives 5. Without a string table, or with StrX outside it, the guess is StrX + 1. The
// decoder repeats this search, so it needs the same string table in F.
uint64_t nextNamePrediction(const macho::File &F, uint64_t StrX) {
  if (!F.StrOff || !F.StrSize || StrX >= *F.StrSize)
    return StrX + 1;
  std::string_view Table = F.Bytes.substr(*F.StrOff, *F.StrSize);
  size_t Nul = Table.find('\0', StrX);
  return (Nul == std::string_view::npos ? Table.size() : Nul) + 1;
}

bool isSectionSymbol(const macho::File &F, uint8_t Type, uint8_t Sect) {
  // Section numbers count from 1. The range test is what allows callers to index F.Sections and
  // the atoms with Sect - 1. Type and Sect are stored ahead of the value, so the decoder reaches
  // the same answer without a marker.
  return !(Type & macho::N_STAB) && (Type & macho::N_TYPE) == macho::N_SECT && Sect != 0 &&
         Sect <= F.Sections.size();
}

} // namespace

std::string encodeSymbols(const macho::File &F, const SectionAtoms &Atoms) {
  std::string Out;
  putULEB(F.Symbols.size(), Out);
  uint64_t Pred = 1;
  for (const macho::Symbol &S : F.Symbols) {
    putDelta(S.StrX, Pred, 4, Out);
    Pred = nextNamePrediction(F, S.StrX);
    Out.push_back(static_cast<char>(S.Type));
    Out.push_back(static_cast<char>(S.Sect));
    putULEB(S.Desc, Out);
    if (!isSectionSymbol(F, S.Type, S.Sect)) {
      putULEB(S.Value, Out);
      continue;
    }
    const macho::Section &Sec = F.Sections[S.Sect - 1];
    // Atoms needs an entry for every section, even if empty, and its offsets must ascend for the
    // binary search.
    const std::vector<uint64_t> &Starts = Atoms[S.Sect - 1];
    // Off wraps when the value lies below the section, so both branches that use it also test
    // S.Value >= Sec.Addr.
    uint64_t Off = S.Value - Sec.Addr;
    auto It = std::lower_bound(Starts.begin(), Starts.end(), Off);
    if (S.Value >= Sec.Addr && !Starts.empty() && It != Starts.end() && *It == Off) {
      // Take a section at 0x100 of size 0x40 with atoms at 0, 0x10 and 0x30. A symbol at 0x110 is
      // coded as 2, and one at the section's end, 0x140, as 4. One at 0x118 starts no atom, so it
      // is coded as 0 followed by its distance 0x18 from the section's address.
      putULEB(It - Starts.begin() + 1, Out);
    } else if (S.Value >= Sec.Addr && !Starts.empty() && Off == Sec.Size) {
      putULEB(Starts.size() + 1, Out);
    } else {
      putULEB(0, Out);
      putDelta(S.Value, Sec.Addr, 8, Out);
    }
  }
  return Out;
}

Expected<uint64_t> codedSymbolCount(std::string_view Coded) {
  Reader In(Coded);
  uint64_t N;
  if (!In.uleb(N) || N > Coded.size())
    return codecError("symbol count missing or larger than the block");
  return N;
}

Error decodeSymbols(std::string_view Coded, const macho::File &F, const SectionAtoms &Atoms,
                    std::string &Out) {
  Reader In(Coded);
  uint64_t N;
  // Of F.Symbols only the size is used here. The entries themselves are what this function
  // produces.
  if (!In.uleb(N) || N != F.Symbols.size())
    return codecError("the symbol block holds " + std::to_string(N) +
                      " symbols but the symbol table command says " +
                      std::to_string(F.Symbols.size()));
  uint64_t Pred = 1;
  for (uint64_t I = 0; I < N; ++I) {
    uint64_t StrX, Desc, Code, Value;
    uint8_t Type, Sect;
    auto Bad = [&] {
      return codecError("symbol " + std::to_string(I) + " is cut short or invalid");
    };
    // Type and Sect must be read before the value because they decide its form. Desc has 2 bytes
    // in the entry, so a larger number could not be written back.
    if (!In.delta(Pred, 4, StrX) || !In.byte(Type) || !In.byte(Sect) || !In.uleb(Desc) ||
        Desc > 0xffff)
      return Bad();
    Pred = nextNamePrediction(F, StrX);
    if (!isSectionSymbol(F, Type, Sect)) {
      if (!In.uleb(Value))
        return Bad();
    } else {
      const macho::Section &Sec = F.Sections[Sect - 1];
      const std::vector<uint64_t> &Starts = Atoms[Sect - 1];
      if (!In.uleb(Code))
        return Bad();
      if (Code == 0) {
        if (!In.delta(Sec.Addr, 8, Value))
          return Bad();
      } else if (Code <= Starts.size()) {
        // Code is at least 1 here, so Code - 1 is a valid index into Starts.
        Value = Sec.Addr + Starts[Code - 1];
      } else if (Code == Starts.size() + 1) {
        Value = Sec.Addr + Sec.Size;
      } else {
        return codecError("symbol " + std::to_string(I) + " names atom " +
                          std::to_string(Code - 1) + " of a section with " +
                          std::to_string(Starts.size()));
      }
    }
    // The raw entry is 16 bytes: name offset, type, section, description and value, with the
    // numbers in little-endian order.
    putLE(StrX, 4, Out);
    Out.push_back(static_cast<char>(Type));
    Out.push_back(static_cast<char>(Sect));
    putLE(Desc, 2, Out);
    putLE(Value, 8, Out);
  }
  if (!In.atEnd())
    return codecError(std::to_string(In.remaining()) + " bytes left after the symbols");
  return Error::success();
}

} // namespace vorn::mccasformats::v1::machocodec
