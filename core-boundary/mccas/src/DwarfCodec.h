// Splitting DWARF sections into deduplicable and per-object ("distinct") byte
// streams, and merging them back.
//
// Each codec is one parse routine written against a cursor. The split cursor
// reads the original bytes and sorts each field into the main stream or the
// distinct stream, recording where blocks begin; the merge cursor reads the
// two streams and rebuilds the original bytes. Because both directions run
// the same routine, a field goes back exactly where it came from.
//
// Distinct values are coded compactly (coding::putDelta against a prediction
// both directions make alike); lengths that follow from the contents are
// coded against the length the contents give.
#pragma once

#include "Coding.h"
#include "OutputSink.h"
#include "vorn/dwarf/DWARFAbbreviationDeclaration.h"
#include "vorn/dwarf/DWARFDataExtractor.h"
#include "vorn/dwarf/DWARFFormValue.h"
#include "vorn/dwarf/DWARFUnitHeader.h"
#include "vorn/dwarf/Dwarf.h"
#include "vorn/support/Error.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorn::mccasformats::v1::dwarfcodec {

using coding::readLE;

/// printf-style error with the invalid-argument code.
template <typename... Ts> Error codecError(const char *Fmt, const Ts &...Vals) {
  return createStringError(std::errc::invalid_argument, Fmt, Vals...);
}

/// A length field whose value is coded against the length the contents give.
struct PendingLength {
  uint64_t Value = 0;   // splitting: the field's value
  size_t At = 0;        // merging: where the field goes in the output
  size_t Size = 0;      // 4 or 8
  uint64_t Start = 0;   // position after the field
};

/// Reads the LEB128 number at the start of B; Len gets its bytes.
inline bool scanLEB(std::string_view B, uint64_t &V, bool Signed, size_t &Len) {
  const auto *P = reinterpret_cast<const uint8_t *>(B.data());
  if (!Signed)
    return decodeULEB128(P, P + B.size(), V, Len) == LEB128Status::Ok;
  int64_t S;
  if (decodeSLEB128(P, P + B.size(), S, Len) != LEB128Status::Ok)
    return false;
  V = static_cast<uint64_t>(S);
  return true;
}

class SplitCursor {
public:
  static constexpr bool Splitting = true;
  explicit SplitCursor(std::string_view In) : In(In) {}

  /// The bytes not read yet (either stream: splitting reads one input).
  std::string_view peek(bool) const { return In.substr(Pos); }

  bool take(size_t N, bool Distinct, std::string_view &Out) {
    if (N > In.size() - Pos)
      return false;
    Out = In.substr(Pos, N);
    Pos += N;
    (Distinct ? DistinctBytes : Main).append(Out);
    return true;
  }
  /// A LEB128 number kept as it is, in one stream or the other.
  bool leb(bool Distinct, uint64_t &V, bool Signed) {
    size_t Len;
    if (!scanLEB(In.substr(Pos), V, Signed, Len))
      return false;
    (Distinct ? DistinctBytes : Main).append(In.substr(Pos, Len));
    Pos += Len;
    return true;
  }
  /// A signed LEB128 number V in its shortest form, stored in the main
  /// stream as V + Shift.
  bool shiftedSLEB(int64_t Shift, int64_t &V) {
    uint64_t Raw;
    size_t Len;
    if (!scanLEB(In.substr(Pos), Raw, true, Len))
      return false;
    V = static_cast<int64_t>(Raw);
    if (Len != coding::slebSize(V))
      return false;
    Pos += Len;
    coding::putSLEB(static_cast<int64_t>(static_cast<uint64_t>(V) + static_cast<uint64_t>(Shift)),
                    Main);
    return true;
  }
  /// An unsigned LEB128 number in its shortest form, coded into one stream
  /// or the other as a delta from Pred.
  bool lebDelta(bool Distinct, uint64_t Pred, uint64_t &V) {
    size_t Start = Pos;
    if (!coding::readCanonicalULEB(In, Pos, V)) {
      Pos = Start;
      return false;
    }
    coding::putDelta(V, Pred, 8, Distinct ? DistinctBytes : Main);
    return true;
  }
  /// An N-byte field coded into one stream (the distinct one unless said
  /// otherwise) against Pred.
  bool value(size_t N, uint64_t Pred, uint64_t &V, bool Distinct = true) {
    if (N > In.size() - Pos || N > 8)
      return false;
    V = readLE(In.substr(Pos, N));
    Pos += N;
    coding::putDelta(V, Pred, N, Distinct ? DistinctBytes : Main);
    return true;
  }
  /// An initial length (4 bytes, or the 64-bit escape and 8 bytes), settled
  /// by settleLength once the contents are through.
  bool length(PendingLength &L) {
    dwarf::DWARFDataExtractor Data(In.substr(Pos), true, 0);
    uint64_t Field = 0;
    Error Err = Error::success();
    auto [Value, Format] = Data.getInitialLength(&Field, &Err);
    if (Err) {
      consumeError(std::move(Err));
      return false;
    }
    bool Is64 = Format == dwarf::DWARF64;
    coding::putULEB(Is64, DistinctBytes);
    L.Size = Is64 ? 8 : 4;
    L.Value = Value;
    Pos += Field;
    L.Start = Pos;
    return true;
  }
  bool settleLength(const PendingLength &L) {
    coding::putDelta(L.Value, Pos - L.Start, L.Size, DistinctBytes);
    return true;
  }
  /// A number the splitting side chose (not read from the input), kept in the
  /// distinct stream for the merging side.
  bool choice(uint64_t &V) {
    coding::putULEB(V, DistinctBytes);
    return true;
  }
  /// Whether a unit whose length field gave End has more bytes.
  bool more(const PendingLength &L) const { return Pos < L.Start + L.Value; }
  uint64_t end(const PendingLength &L) const { return L.Start + L.Value; }

  uint64_t position() const { return Pos; }
  bool atEnd() const { return Pos == In.size(); }
  void cut() { cutAt(Main.size()); }
  void cutAt(size_t P) {
    if ((Cuts.empty() || P > Cuts.back()) && P > 0 && P < Main.size() + 1)
      Cuts.push_back(P);
  }
  /// Ends a chunk after the piece that started at Start when its contents say
  /// so, so that equal runs of pieces cut alike wherever they are.
  void chunkCut(size_t Start, unsigned Mask) {
    if ((coding::contentHash(std::string_view(Main).substr(Start)) & Mask) == 0)
      cut();
  }
  size_t mainPos() const { return Main.size(); }

  /// The main stream cut at every recorded cut (empty pieces dropped when
  /// KeepEmpty is false).
  std::vector<std::string_view> pieces(bool KeepEmpty) const;

  std::string Main;
  std::string DistinctBytes;
  std::vector<size_t> Cuts;

private:
  std::string_view In;
  size_t Pos = 0;
};

class MergeCursor {
public:
  static constexpr bool Splitting = false;
  /// Pieces: where the pieces that make up Main start; every place the codec
  /// ends a piece must be one of them (or the end), so that a piece cut short
  /// or grown is noticed even where lengths follow from the contents.
  MergeCursor(std::string_view Main, std::string_view Distinct, std::string &Out,
              std::vector<size_t> Pieces = {})
      : Main(Main), Distinct(Distinct), Out(Out), Base(Out.size()), Pieces(std::move(Pieces)) {}

  bool take(size_t N, bool IsDistinct, std::string_view &Got) {
    if (IsDistinct) {
      if (!Distinct.bytes(N, Got))
        return false;
    } else {
      if (N > Main.size() - MainPos)
        return false;
      Got = Main.substr(MainPos, N);
      MainPos += N;
    }
    Out.append(Got);
    return true;
  }
  /// Cuts the output string back to the bytes rebuilt (the cursor's end of
  /// life does too): until then it holds room for the next ones.
  void finishOutput() { Out.finish(); }
  /// The bytes not read yet of one stream.
  std::string_view peek(bool IsDistinct) const {
    return IsDistinct ? Distinct.rest() : Main.substr(MainPos);
  }
  bool leb(bool IsDistinct, uint64_t &V, bool Signed) {
    size_t Len;
    if (!scanLEB(peek(IsDistinct), V, Signed, Len))
      return false;
    std::string_view Got;
    return take(Len, IsDistinct, Got);
  }
  bool shiftedSLEB(int64_t Shift, int64_t &V) {
    uint64_t Raw;
    size_t Len;
    if (!scanLEB(Main.substr(MainPos), Raw, true, Len))
      return false;
    MainPos += Len;
    V = static_cast<int64_t>(Raw - static_cast<uint64_t>(Shift));
    Out.sleb(V);
    return true;
  }
  bool lebDelta(bool IsDistinct, uint64_t Pred, uint64_t &V) {
    if (IsDistinct) {
      if (!Distinct.delta(Pred, 8, V))
        return false;
    } else {
      coding::Reader R(Main.substr(MainPos));
      if (!R.delta(Pred, 8, V))
        return false;
      MainPos += R.pos();
    }
    Out.uleb(V);
    return true;
  }
  bool value(size_t N, uint64_t Pred, uint64_t &V, bool IsDistinct = true) {
    if (N > 8)
      return false;
    if (IsDistinct) {
      if (!Distinct.delta(Pred, N, V))
        return false;
    } else {
      coding::Reader R(Main.substr(MainPos));
      if (!R.delta(Pred, N, V))
        return false;
      MainPos += R.pos();
    }
    Out.le(V, N);
    return true;
  }
  bool length(PendingLength &L) {
    uint64_t Is64;
    if (!Distinct.uleb(Is64) || Is64 > 1)
      return false;
    if (Is64)
      Out.le(dwarf::DW_LENGTH_DWARF64, 4);
    L.Size = Is64 ? 8 : 4;
    L.At = Out.size();
    Out.zeros(L.Size);
    L.Start = position();
    return true;
  }
  bool settleLength(const PendingLength &L) {
    uint64_t V;
    if (!Distinct.delta(position() - L.Start, L.Size, V))
      return false;
    coding::writeLE(Out.data() + L.At, V, L.Size);
    return true;
  }
  /// The main stream holds exactly one unit's pieces.
  bool choice(uint64_t &V) { return Distinct.uleb(V); }
  bool more(const PendingLength &) const { return MainPos < Main.size(); }
  uint64_t end(const PendingLength &) const { return UINT64_MAX; }

  uint64_t position() const { return Out.size() - Base; }
  bool atEnd() const { return Distinct.atEnd(); }
  void cut() {
    if (MainPos != Main.size() && !std::binary_search(Pieces.begin(), Pieces.end(), MainPos))
      MisplacedCut = true;
  }
  void cutAt(size_t) {}
  void chunkCut(size_t, unsigned) {}
  size_t mainPos() const { return MainPos; }
  /// True when both streams were read to their ends and every piece ended
  /// where the codec ends one.
  bool consumedAll() const {
    return MainPos == Main.size() && Distinct.atEnd() && !MisplacedCut;
  }

private:
  std::string_view Main;
  coding::Reader Distinct;
  size_t MainPos = 0;
  OutputSink Out;
  size_t Base;
  std::vector<size_t> Pieces;
  bool MisplacedCut = false;
};

template <class C> bool takeUInt(C &Cur, size_t N, bool Distinct, uint64_t &V) {
  std::string_view B;
  if (!Cur.take(N, Distinct, B))
    return false;
  V = readLE(B);
  return true;
}

/// Reads one LEB128 number.
template <class C> bool takeLEB(C &Cur, bool Distinct, uint64_t &V, bool Signed = false) {
  return Cur.leb(Distinct, V, Signed);
}

/// Takes one attribute value of form F, sized by the DWARF reader. Indirect
/// forms are refused (line-table entry formats never use them).
template <class C>
bool takeForm(C &Cur, uint16_t F, const dwarf::FormParams &P, bool Distinct) {
  if (F == dwarf::DW_FORM_indirect)
    return false;
  std::string_view Rest = Cur.peek(Distinct);
  dwarf::DataExtractor Data(Rest, true, P.AddrSize);
  uint64_t End = 0;
  if (Error E = dwarf::skipValue(dwarf::Form(F), Data, &End, P)) {
    consumeError(std::move(E));
    return false;
  }
  std::string_view B;
  return Cur.take(End, Distinct, B);
}

/// Forms of line-table header entries that hold offsets into string sections.
bool isDistinctLineEntryForm(uint16_t Form);

/// Entry kinds of `__debug_loclists` (DW_LLE_*), with the GNU view pair.
enum LocListEntry : uint64_t {
  DW_LLE_end_of_list = 0,
  DW_LLE_base_addressx = 1,
  DW_LLE_startx_endx = 2,
  DW_LLE_startx_length = 3,
  DW_LLE_offset_pair = 4,
  DW_LLE_default_location = 5,
  DW_LLE_base_address = 6,
  DW_LLE_start_end = 7,
  DW_LLE_start_length = 8,
  DW_LLE_GNU_view_pair = 9,
};

/// Location-expression operations whose operand moves with what lies
/// before its target: an address, a DIE's offset in the debug info.
inline constexpr uint8_t DW_OP_addr = 0x03, DW_OP_implicit_pointer = 0xa0,
                         DW_OP_GNU_implicit_pointer = 0xf2;

struct AttrSpec {
  uint16_t Attr = 0;
  uint16_t Form = 0;
  /// Where the DIE codec puts the value; filled in by its abbreviation table.
  uint8_t Route = 0;
};

/// A declaration as the DWARF reader reads it, with what the DIE codec keeps
/// beside it.
struct AbbrevDecl {
  uint16_t Tag = 0;
  bool HasChildren = false;
  /// Declared under another code too in the same set (see diecodec).
  bool Ambiguous = false;
  std::vector<AttrSpec> Specs;
  /// The declaration's bytes after its code, through its terminating pair.
  std::string Body;
};

using AbbrevSet = std::unordered_map<uint64_t, AbbrevDecl>;

/// Parses the abbreviation set at Offset of an abbreviation section.
Expected<AbbrevSet> parseAbbrevSet(std::string_view Section, uint64_t Offset);

/// Parses one declaration (code first) at Pos and advances Pos.
Error parseAbbrevDecl(std::string_view Section, size_t &Pos, uint64_t &Code, AbbrevDecl &Decl);

/// Parses a debug-info unit header at the start of Bytes, which may hold the
/// header alone (the unit's length may run past them; the caller checks).
/// Only 4- and 8-byte addresses are stored by this schema.
Expected<dwarf::DWARFUnitHeader> parseUnitHeader(std::string_view Bytes);

/// Size of the table or unit starting at Bytes (its length field included),
/// or nothing when the length field is bad or runs past Bytes.
std::optional<uint64_t> unitSize(std::string_view Bytes);

/// Splits (or merges) an abbreviation section: codes and set terminators are
/// distinct; the declarations' remaining bytes are cut into chunks of a few
/// declarations where their contents say, and at the end of every set.
template <class C> Error codeAbbrevSection(C &Cur, unsigned CutMask = 7) {
  while (!Cur.atEnd()) {
    uint64_t Off = Cur.position(), Code;
    auto Bad = [&] {
      return codecError("abbreviation declaration at offset 0x%llx is truncated",
                        static_cast<unsigned long long>(Off));
    };
    if (!takeLEB(Cur, true, Code))
      return Bad();
    if (Code == 0) {
      Cur.cut();
      continue;
    }
    size_t Start = Cur.mainPos();
    dwarf::DataExtractor Body(Cur.peek(false), true, 0);
    uint64_t BodyEnd = 0;
    if (Error E = dwarf::DWARFAbbreviationDeclaration::skipBody(Body, &BodyEnd, Code)) {
      consumeError(std::move(E));
      return Bad();
    }
    std::string_view B;
    if (!Cur.take(BodyEnd, false, B))
      return Bad();
    Cur.chunkCut(Start, CutMask);
  }
  return Error::success();
}

/// Addresses at which a line-table piece may start (function entries), sorted.
using LineCutAddresses = std::vector<uint64_t>;

/// Splits (or merges) one line table. Distinct: the format and length (coded
/// against the table's size), every DW_LNE_set_address operand (against the
/// end of the previous sequence, or the current address), and string
/// offsets of a version 5 header. Pieces: the header, then one per sequence,
/// also cut after the first row at every function entry in CutAt.
template <class C> Error codeLineTable(C &Cur, const LineCutAddresses *CutAt = nullptr) {
  using namespace vorn::dwarf;
  auto Bad = [&](const char *What) {
    return codecError("line table: %s at offset 0x%llx", What,
                      static_cast<unsigned long long>(Cur.position()));
  };
  uint64_t V;
  FormParams P;
  PendingLength Len;
  if (!Cur.length(Len))
    return Bad("bad unit length");
  P.Format = Len.Size == 8 ? DWARF64 : DWARF32;
  uint64_t End = Cur.end(Len);
  if (!takeUInt(Cur, 2, false, V) || V < 2 || V > 5)
    return Bad("unsupported version");
  P.Version = static_cast<uint16_t>(V);
  if (P.Version >= 5) {
    if (!takeUInt(Cur, 1, false, V))
      return Bad("truncated header");
    P.AddrSize = static_cast<uint8_t>(V);
    if (!takeUInt(Cur, 1, false, V))
      return Bad("truncated header");
  }
  uint64_t HeaderLen;
  if (!takeUInt(Cur, P.getDwarfOffsetByteSize(), false, HeaderLen))
    return Bad("truncated header length");
  uint64_t ProgramStart = Cur.position() + HeaderLen;
  if (ProgramStart > End || ProgramStart < HeaderLen)
    return Bad("header length runs past the table");
  std::string_view B;
  if (!Cur.take(P.Version >= 4 ? 5 : 4, false, B))
    return Bad("truncated header");
  uint8_t MinInst = static_cast<uint8_t>(B[0]);
  int8_t LineBase = static_cast<int8_t>(B[P.Version >= 4 ? 3 : 2]);
  uint8_t LineRange = static_cast<uint8_t>(B[P.Version >= 4 ? 4 : 3]);
  uint64_t OpcodeBase;
  if (!takeUInt(Cur, 1, false, OpcodeBase))
    return Bad("truncated header");
  std::string_view StdLengths;
  if (OpcodeBase > 0 && !Cur.take(OpcodeBase - 1, false, StdLengths))
    return Bad("truncated standard opcode lengths");
  std::string StdLengthsCopy(StdLengths);
  if (P.Version >= 5) {
    for (int Table = 0; Table < 2; ++Table) {
      uint64_t NumFormats, Count;
      if (!takeUInt(Cur, 1, false, NumFormats))
        return Bad("truncated entry formats");
      std::vector<uint16_t> Forms;
      for (uint64_t I = 0; I < NumFormats; ++I) {
        uint64_t Type, Form;
        if (!takeLEB(Cur, false, Type) || !takeLEB(Cur, false, Form) || Form > 0xffff)
          return Bad("bad entry format");
        Forms.push_back(static_cast<uint16_t>(Form));
      }
      if (!takeLEB(Cur, false, Count))
        return Bad("truncated entry count");
      for (uint64_t I = 0; I < Count; ++I) {
        for (uint16_t Form : Forms) {
          if (isDistinctLineEntryForm(Form)) {
            if (!Cur.value(P.getDwarfOffsetByteSize(), 0, V))
              return Bad("bad header entry");
          } else if (!takeForm(Cur, Form, P, false)) {
            return Bad("bad header entry");
          }
        }
        if (Cur.position() > ProgramStart)
          return Bad("header entries run past the header");
      }
    }
  }
  if (Cur.position() > ProgramStart)
    return Bad("header runs past its length");
  if (!Cur.take(ProgramStart - Cur.position(), false, B))
    return Bad("truncated header");
  Cur.cut();

  // The address register, to predict set_address operands and to find rows
  // at function entries. A piece ends just after the first row of a
  // function, so that the step into a function (which depends on the end of
  // the one before) stays with the piece before, and a function's own rows
  // do not change when the function before it does.
  uint64_t Addr = 0, PrevSeqEnd = 0;
  bool SeqStart = true, FirstRow = true;
  // The line and file registers, and the last line each file was at in the
  // sequence: a DW_LNS_advance_line is stored against the last line of the
  // current file, so that entering a function or returning from code
  // inlined from another file codes alike when all the lines of one file
  // have moved. A sequence (a function of its own section, as the
  // functions of shared headers mostly are) codes alike wherever it is.
  int64_t Line = 1;
  uint64_t File = 1;
  std::vector<std::pair<uint64_t, int64_t>> LastLine; // by file, few files
  auto LastOf = [&](uint64_t F) -> int64_t * {
    for (auto &[G, L] : LastLine)
      if (G == F)
        return &L;
    return nullptr;
  };
  auto LineMoved = [&] {
    if (int64_t *L = LastOf(File))
      *L = Line;
    else
      LastLine.emplace_back(File, Line);
  };
  auto Row = [&] {
    if (CutAt && !FirstRow && std::binary_search(CutAt->begin(), CutAt->end(), Addr))
      Cur.cut();
    FirstRow = false;
  };
  auto Advance = [&](uint64_t OpAdvance) { Addr += OpAdvance * MinInst; };
  while (Cur.more(Len)) {
    uint64_t Op;
    if (!takeUInt(Cur, 1, false, Op))
      return Bad("truncated opcode");
    if (Op == 0) {
      uint64_t ExtLen, Sub;
      if (!takeLEB(Cur, false, ExtLen))
        return Bad("truncated extended opcode");
      if (ExtLen == 0)
        continue;
      if (!takeUInt(Cur, 1, false, Sub))
        return Bad("truncated extended opcode");
      if (ExtLen - 1 > End - Cur.position())
        return Bad("extended opcode runs past the table");
      if (Sub == DW_LNE_set_address && ExtLen - 1 >= 1 && ExtLen - 1 <= 8) {
        if (!Cur.value(ExtLen - 1, SeqStart ? PrevSeqEnd : Addr, Addr))
          return Bad("truncated address");
        SeqStart = false;
      } else if (!Cur.take(ExtLen - 1, false, B)) {
        return Bad("extended opcode runs past the table");
      }
      if (Sub == DW_LNE_end_sequence) {
        Cur.cut();
        PrevSeqEnd = Addr;
        Addr = 0;
        SeqStart = FirstRow = true;
        Line = 1;
        File = 1;
        LastLine.clear();
      }
    } else if (Op >= OpcodeBase) {
      if (LineRange) {
        Advance((Op - OpcodeBase) / LineRange);
        Line += LineBase + static_cast<int64_t>((Op - OpcodeBase) % LineRange);
        LineMoved();
      }
      Row();
    } else if (Op == DW_LNS_advance_line && static_cast<uint8_t>(StdLengthsCopy[Op - 1]) == 1) {
      const int64_t *Last = LastOf(File);
      int64_t D;
      if (!Cur.shiftedSLEB(Last ? Line - *Last : 0, D))
        return Bad("advance_line operand truncated or not in its shortest form");
      Line += D;
      LineMoved();
    } else if (Op == DW_LNS_fixed_advance_pc) {
      if (!takeUInt(Cur, 2, false, V))
        return Bad("truncated operand");
      Addr += V;
    } else {
      for (uint8_t I = 0; I < static_cast<uint8_t>(StdLengthsCopy[Op - 1]); ++I) {
        if (!takeLEB(Cur, false, V))
          return Bad("truncated operand");
        if (Op == DW_LNS_advance_pc && I == 0)
          Advance(V);
        if (Op == DW_LNS_set_file && I == 0)
          File = V;
      }
      if (Op == DW_LNS_const_add_pc && LineRange)
        Advance((255 - OpcodeBase) / LineRange);
      if (Op == DW_LNS_copy)
        Row();
    }
  }
  if (Cur.position() != End && C::Splitting)
    return Bad("line program runs past the table");
  if (!Cur.settleLength(Len))
    return Bad("truncated unit length");
  return Error::success();
}

/// Whether a location-list entry kind covers an address range (and so has a
/// location view pair when views are emitted).
inline bool isBoundedLocEntry(uint64_t Kind) {
  return Kind == DW_LLE_startx_endx || Kind == DW_LLE_startx_length ||
         Kind == DW_LLE_offset_pair || Kind == DW_LLE_start_end || Kind == DW_LLE_start_length;
}

/// Reads one location list at the start of B (splitting side only, to choose
/// how to read the bytes); answers its bounded entries (and its bytes in
/// Length), or nothing when B does not start with a whole list.
std::optional<size_t> scanLocationList(std::string_view B, bool Version5, uint8_t AddrSize,
                                       size_t *Length = nullptr);

/// How many location view pairs (two ULEB128 numbers each, as GCC writes them
/// before a list) precede the list at the start of B: the count that leaves a
/// list with that many bounded entries, else 0.
size_t chooseLocationViews(std::string_view B, bool Version5, uint8_t AddrSize);

/// Where the debug info says a list's location views start, and where the
/// list itself starts (section offsets): the view count at such a start is
/// the number of pairs up to the list, not a guess.
using LocationViewStarts = std::unordered_map<uint64_t, uint64_t>;

/// The number of ULEB128 pairs that fill the first Length bytes of B
/// exactly, or nothing.
std::optional<size_t> countViewPairs(std::string_view B, uint64_t Length);

/// Splits (or merges) a location-list section: `__debug_loclists` (Version5,
/// units with a header) or `__debug_loc`. Each list may be preceded by its
/// location view pairs; how many is the splitting side's choice, kept in the
/// distinct stream (any choice reads the bytes exactly; a good one shares
/// them). Distinct: unit lengths (against the contents), the offset array,
/// the view counts, and every address, address index and offset operand
/// (addresses against the previous address); main: the header fields, view
/// numbers, entry kinds, range lengths and expressions, cut after list ends
/// where the contents say (about every 16 lists, or one in CutMask + 1), so
/// that a variable's locations are shared wherever its function sits.
template <class C>
Error codeLocationLists(C &Cur, bool Version5, uint8_t AddrSize = 8,
                       const LocationViewStarts *Known = nullptr, unsigned CutMask = 15) {
  auto Bad = [&](const char *What) {
    return codecError("location lists: %s at offset 0x%llx", What,
                      static_cast<unsigned long long>(Cur.position()));
  };
  uint64_t V, Addr = 0;
  auto Address = [&](uint64_t &Out) {
    if (!Cur.value(AddrSize, Addr, Out))
      return false;
    Addr = Out;
    return true;
  };
  // The operations of an expression are walked as far as they are known:
  // DW_OP_addr's address and an implicit pointer's 4-byte DIE offset go to
  // the distinct stream, each against the previous one of its kind (they
  // move with the code and the DIEs before their targets); every other byte
  // is shared. Each step is decided by bytes the shared stream holds and by
  // how many bytes of the expression are left, so both directions walk
  // alike; an unknown operation or one that does not fit ends the walk and
  // the rest is taken as it is.
  uint64_t OperandAddr = 0, PointedDIE = 0;
  auto Expr = [&](bool TwoByteLength) {
    uint64_t Len;
    if (TwoByteLength ? !takeUInt(Cur, 2, false, Len) : !takeLEB(Cur, false, Len))
      return false;
    std::string_view B;
    uint64_t Rest = Len;
    auto Raw = [&](uint64_t N) {
      Rest -= N;
      return Cur.take(N, false, B);
    };
    // A LEB128 operand inside what is left; false when there is none.
    auto Leb = [&](bool &Ok) {
      uint64_t V;
      size_t N;
      if (!scanLEB(Cur.peek(false).substr(0, Rest), V, false, N))
        return false;
      Ok = Raw(N);
      return true;
    };
    while (Rest > 0) {
      if (!Raw(1))
        return false;
      uint8_t Op = static_cast<uint8_t>(B[0]);
      int Fixed = -1, Lebs = 0;
      switch (Op) {
      case DW_OP_addr:
        if (Rest < AddrSize)
          return Raw(Rest);
        Rest -= AddrSize;
        if (!Cur.value(AddrSize, OperandAddr, OperandAddr))
          return false;
        continue;
      case DW_OP_implicit_pointer: case DW_OP_GNU_implicit_pointer:
        if (Rest < 4)
          return Raw(Rest);
        Rest -= 4;
        if (!Cur.value(4, PointedDIE, PointedDIE))
          return false;
        Lebs = 1; // the byte offset
        Fixed = 0;
        break;
      case 0x08: case 0x09: case 0x15: case 0x94: case 0x95: // const1u/s, pick, deref/xderef_size
        Fixed = 1;
        break;
      case 0x0a: case 0x0b: case 0x28: case 0x2f: case 0x98: // const2u/s, bra, skip, call2
        Fixed = 2;
        break;
      case 0x0c: case 0x0d: case 0x99: case 0x9a: case 0xfa: case 0xfd:
        Fixed = 4; // const4u/s, call4, call_ref, GNU_parameter_ref, GNU_variable_value
        break;
      case 0x0e: case 0x0f: // const8u/s
        Fixed = 8;
        break;
      case 0x10: case 0x11: case 0x23: case 0x90: case 0x91: case 0x93: case 0xa1: case 0xa2:
      case 0xa8: case 0xa9: case 0xf7: case 0xf9: case 0xfb: case 0xfc:
        Fixed = 0; // constu, consts, plus_uconst, regx, fbreg, piece, addrx, constx,
        Lebs = 1;  // convert, reinterpret and their GNU forms, GNU_addr/const_index
        break;
      case 0x92: case 0x9d: case 0xa5: case 0xf5: // bregx, bit_piece, regval_type
        Fixed = 0;
        Lebs = 2;
        break;
      default:
        if ((Op >= 0x70 && Op <= 0x8f)) { // breg0-31
          Fixed = 0;
          Lebs = 1;
        } else if (Op == 0x06 || (Op >= 0x12 && Op <= 0x14) || (Op >= 0x16 && Op <= 0x27) ||
                   (Op >= 0x29 && Op <= 0x2e) || (Op >= 0x30 && Op <= 0x6f) || Op == 0x96 ||
                   Op == 0x97 || Op == 0x9b || Op == 0x9c || Op == 0x9f || Op == 0xe0 ||
                   Op == 0xf0) {
          Fixed = 0; // no operands
        }
        break;
      }
      if (Fixed < 0)
        return Raw(Rest); // an operation the walk does not know
      if (static_cast<uint64_t>(Fixed) > Rest)
        return Raw(Rest);
      if (Fixed > 0 && !Raw(static_cast<uint64_t>(Fixed)))
        return false;
      for (int I = 0; I < Lebs; ++I) {
        bool Ok = true;
        if (!Leb(Ok))
          return Raw(Rest);
        if (!Ok)
          return false;
      }
    }
    return true;
  };
  // The view pairs before a list; Limit bounds the splitting side's look.
  auto Views = [&](uint64_t Limit) {
    uint64_t N = 0;
    if constexpr (C::Splitting) {
      std::string_view Rest = Cur.peek(false).substr(0, Limit);
      std::optional<size_t> Pairs;
      if (Known)
        if (auto It = Known->find(Cur.position()); It != Known->end() && It->second > It->first)
          Pairs = countViewPairs(Rest, It->second - It->first);
      N = Pairs ? *Pairs : chooseLocationViews(Rest, Version5, AddrSize);
    }
    if (!Cur.choice(N))
      return false;
    for (uint64_t I = 0; I < 2 * N; ++I)
      if (!takeLEB(Cur, false, V))
        return false;
    return true;
  };
  if (!Version5) {
    // Pairs of addresses (begin, end) against the CU base; (0, 0) ends a
    // list, (~0, base) selects a base.
    uint64_t Max = AddrSize == 8 ? ~0ull : (1ull << (8 * AddrSize)) - 1;
    while (!Cur.atEnd()) {
      size_t ListStart = Cur.mainPos();
      if (!Views(UINT64_MAX))
        return Bad("truncated location views");
      for (;;) {
        // A range's end is coded against its start in the shared pieces (a
        // length does not move with the code before it); a base selection's
        // second word is an address.
        uint64_t Begin, End;
        if (!Address(Begin))
          return Bad("truncated entry");
        if (Begin == Max ? !Address(End) : !Cur.value(AddrSize, Begin, End, false))
          return Bad("truncated entry");
        Addr = End;
        if (Begin == 0 && End == 0)
          break;
        if (Begin != Max && !Expr(true))
          return Bad("truncated expression");
      }
      Cur.chunkCut(ListStart, CutMask);
    }
    return Error::success();
  }
  while (!Cur.atEnd()) {
    PendingLength Len;
    if (!Cur.length(Len))
      return Bad("bad unit length");
    if (!takeUInt(Cur, 2, false, V) || V != 5)
      return Bad("unsupported version");
    uint64_t AS, Seg, Count;
    if (!takeUInt(Cur, 1, false, AS) || !takeUInt(Cur, 1, false, Seg) ||
        !takeUInt(Cur, 4, false, Count) || (AS != 4 && AS != 8) || Seg != 0)
      return Bad("bad header");
    AddrSize = static_cast<uint8_t>(AS);
    uint64_t Prev = 0, PairEnd = 0;
    for (uint64_t I = 0; I < Count; ++I)
      if (!Cur.value(Len.Size, Prev, Prev))
        return Bad("truncated offset array");
    Cur.cut();
    while (Cur.more(Len)) {
      size_t ListStart = Cur.mainPos();
      if (!Views(Cur.end(Len) - Cur.position()))
        return Bad("truncated location views");
      for (bool Done = false; !Done;) {
        uint64_t Kind, A, B;
        if (!takeUInt(Cur, 1, false, Kind))
          return Bad("truncated entry");
        bool Ok = true;
        switch (Kind) {
        case DW_LLE_end_of_list:
          Done = true;
          break;
        case DW_LLE_base_addressx:
          Ok = takeLEB(Cur, true, A);
          break;
        case DW_LLE_startx_endx:
          Ok = takeLEB(Cur, true, A) && takeLEB(Cur, true, B) && Expr(false);
          break;
        case DW_LLE_startx_length:
          Ok = takeLEB(Cur, true, A) && takeLEB(Cur, false, B) && Expr(false);
          break;
        case DW_LLE_offset_pair:
          // The start moves with the code before it (coded against the end of
          // the previous pair); the length does not, and is shared.
          Ok = Cur.lebDelta(true, PairEnd, A) && Cur.lebDelta(false, A, B) && Expr(false);
          PairEnd = B;
          break;
        case DW_LLE_default_location:
          Ok = Expr(false);
          break;
        case DW_LLE_base_address:
          Ok = Address(A);
          break;
        case DW_LLE_start_end:
          Ok = Address(A) && Address(B) && Expr(false);
          break;
        case DW_LLE_start_length:
          Ok = Address(A) && takeLEB(Cur, false, B) && Expr(false);
          break;
        case DW_LLE_GNU_view_pair:
          Ok = takeLEB(Cur, false, A) && takeLEB(Cur, false, B);
          break;
        default:
          return Bad("unknown entry kind");
        }
        if (!Ok)
          return Bad("truncated entry");
      }
      Cur.chunkCut(ListStart, CutMask);
    }
    if (Cur.position() != Cur.end(Len) && C::Splitting)
      return Bad("entries run past the unit");
    if (!Cur.settleLength(Len))
      return Bad("truncated unit length");
  }
  return Error::success();
}

} // namespace vorn::mccasformats::v1::dwarfcodec
