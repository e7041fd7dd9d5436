/*
 * Recodes DWARF address-range sections (aranges, and the range lists of DWARF 5 and DWARF 4) into
 * a compact payload that holds addresses as deltas from a previous address, and turns such a
 * payload back into section bytes. encodeAddressTable writes the table kind and an address size,
 * then runs one of three encoders; decodeAddressTable reads those two bytes and picks the matching
 * decoder. An encoder and its decoder must handle the same fields in the same order and move their
 * previous address in the same steps, or later deltas resolve to wrong addresses. Encoders refuse
 * input by returning false, which becomes nullopt; decoders report damage as an Error.
 */
#include "AddressTables.h"

#include "Coding.h"
#include "DwarfCodec.h"

#include <vector>

namespace vorn::mccasformats::v1::addrtables {

using namespace coding;

namespace {

// Entry kinds of DWARF 5 range lists. The coded form keeps these byte values, so the decoder
// copies a kind byte straight to its output.
constexpr uint8_t DW_RLE_end_of_list = 0, DW_RLE_base_addressx = 1, DW_RLE_startx_endx = 2,
                  DW_RLE_startx_length = 3, DW_RLE_offset_pair = 4, DW_RLE_base_address = 5,
                  DW_RLE_start_end = 6, DW_RLE_start_length = 7;

Error bad(const char *What) {
  return createStringError(std::string("address table: ") + What);
}

/// One unit of a section with a DWARF unit header: its bytes and format.
struct Unit {
  std::string_view Bytes; // whole unit
  bool Is64;
  size_t HeaderLen;       // bytes of the length field
};

// Takes the next unit off R, leaving R at the one after it; nothing when no unit size can be read.
// A first word of 0xffffffff marks the 64-bit format, whose length field is 12 bytes (the marker
// and 8 bytes of length) instead of 4.
std::optional<Unit> nextUnit(Reader &R) {
  std::optional<uint64_t> Size = dwarfcodec::unitSize(R.rest());
  if (!Size)
    return std::nullopt;
  std::string_view B;
  R.bytes(*Size, B);
  bool Is64 = readLE(B.substr(0, 4)) == 0xffffffff;
  return Unit{B, Is64, Is64 ? 12u : 4u};
}

/// Writes a length field to be patched once the unit's size is known.
size_t startUnit(bool Is64, std::string &Out) {
  if (Is64)
    putLE(0xffffffff, 4, Out);
  // At is taken after the 64-bit marker, so it points at the length value itself, which is what
  // finishUnit patches.
  size_t At = Out.size();
  Out.append(Is64 ? 8 : 4, '\0');
  return At;
}
void finishUnit(size_t At, bool Is64, std::string &Out) {
  size_t N = Is64 ? 8 : 4;
  // A DWARF unit length does not count its own field: with At = 0 and a 32-bit unit of 48 bytes in
  // all, 44 is written.
  writeLE(Out.data() + At, Out.size() - At - N, N);
}

// The address size comes from each unit's header, so the parameter is unused. A nonzero segment
// size is refused because the payload has no place for it and the decoder writes 0.
bool encodeARanges(Reader &R, uint8_t, std::string &Out) {
  while (!R.atEnd()) {
    std::optional<Unit> U = nextUnit(R);
    if (!U)
      return false;
    Reader In(U->Bytes);
    In.seek(U->HeaderLen);
    size_t OffSize = U->Is64 ? 8 : 4;
    uint64_t Version, InfoOff, AddrSize, SegSize;
    if (!In.fixed(2, Version) || !In.fixed(OffSize, InfoOff) || !In.fixed(1, AddrSize) ||
        !In.fixed(1, SegSize) || (AddrSize != 4 && AddrSize != 8) || SegSize != 0)
      return false;
    size_t Tuple = 2 * AddrSize;
    // Tuples start at a multiple of their own size, counted from the start of the unit, length
    // field included. With 8-byte addresses a 32-bit header ends at 12, so 4 bytes of padding
    // follow up to 16. The padding is stored as found, so that bytes other than zero survive.
    size_t Pad = (Tuple - In.pos() % Tuple) % Tuple;
    std::string_view PadBytes;
    if (!In.bytes(Pad, PadBytes))
      return false;
    putULEB(U->Is64, Out);
    putULEB(Version, Out);
    putULEB(InfoOff, Out);
    Out.push_back(static_cast<char>(AddrSize));
    Out.append(PadBytes);
    uint64_t NTuples = In.remaining() / Tuple;
    putULEB(NTuples, Out);
    uint64_t PrevEnd = 0;
    for (uint64_t I = 0; I < NTuples; ++I) {
      uint64_t Addr = 0, Len = 0;
      In.fixed(AddrSize, Addr);
      In.fixed(AddrSize, Len);
      // Adjacent ranges cost little: after address 0x1000 with length 0x20, a tuple at 0x1020 has
      // delta 0. The closing pair of zeros is coded like any other tuple.
      putDelta(Addr, PrevEnd, AddrSize, Out);
      putULEB(Len, Out);
      PrevEnd = Addr + Len;
    }
    // Fewer bytes than one tuple can be left here; they are kept verbatim behind their count.
    putULEB(In.remaining(), Out);
    Out.append(In.rest());
  }
  return true;
}

Error decodeARanges(Reader &In, std::string &Out) {
  while (!In.atEnd()) {
    uint64_t Is64, Version, InfoOff, NTuples, Trail;
    uint8_t AddrSize;
    if (!In.uleb(Is64) || Is64 > 1 || !In.uleb(Version) || !In.uleb(InfoOff) ||
        !In.byte(AddrSize) || (AddrSize != 4 && AddrSize != 8))
      return bad("damaged aranges header");
    // Start is the first byte of the unit, 4 before At when the 64-bit marker was written. The
    // padding below has to be measured from there to match the encoder, since Out may already hold
    // earlier units.
    size_t At = startUnit(Is64, Out), Start = At - (Is64 ? 4 : 0);
    putLE(Version, 2, Out);
    putLE(InfoOff, Is64 ? 8 : 4, Out);
    Out.push_back(static_cast<char>(AddrSize));
    Out.push_back('\0');
    size_t Tuple = 2 * AddrSize;
    size_t Pad = (Tuple - (Out.size() - Start) % Tuple) % Tuple;
    std::string_view B;
    if (!In.bytes(Pad, B) || !In.uleb(NTuples) || NTuples > In.remaining())
      return bad("damaged aranges header");
    Out.append(B);
    uint64_t PrevEnd = 0;
    for (uint64_t I = 0; I < NTuples; ++I) {
      uint64_t Addr, Len;
      if (!In.delta(PrevEnd, AddrSize, Addr) || !In.uleb(Len))
        return bad("aranges tuples cut short");
      putLE(Addr, AddrSize, Out);
      putLE(Len, AddrSize, Out);
      PrevEnd = Addr + Len;
    }
    if (!In.uleb(Trail) || !In.bytes(Trail, B))
      return bad("aranges trailing bytes cut short");
    Out.append(B);
    finishUnit(At, Is64, Out);
  }
  return Error::success();
}

// One parsed range list entry. Kind decides whether A and B are addresses, indices, offsets or a
// length; operands that a kind lacks stay 0.
struct RangeEntry {
  uint8_t Kind;
  uint64_t A = 0, B = 0;
};

bool encodeRngLists(Reader &R, uint8_t, std::string &Out, std::vector<size_t> *ListEnds) {
  while (!R.atEnd()) {
    std::optional<Unit> U = nextUnit(R);
    if (!U)
      return false;
    Reader In(U->Bytes);
    In.seek(U->HeaderLen);
    size_t OffSize = U->Is64 ? 8 : 4;
    uint64_t Version, AddrSize, SegSize, NOffsets;
    // Version and segment size are not stored, as the decoder writes the constants 5 and 0, so
    // other values must be refused here. Bounding NOffsets by the bytes left also means the reads
    // in the offset loop cannot run out.
    if (!In.fixed(2, Version) || Version != 5 || !In.fixed(1, AddrSize) ||
        !In.fixed(1, SegSize) || (AddrSize != 4 && AddrSize != 8) || SegSize != 0 ||
        !In.fixed(4, NOffsets) || NOffsets > In.remaining() / OffSize)
      return false;
    putULEB(U->Is64, Out);
    Out.push_back(static_cast<char>(AddrSize));
    putULEB(NOffsets, Out);
    for (uint64_t I = 0; I < NOffsets; ++I) {
      uint64_t Off = 0;
      In.fixed(OffSize, Off);
      putULEB(Off, Out);
    }
    // The payload gives the entry count before the entries, so the whole body is parsed first and
    // written afterwards.
    std::vector<RangeEntry> Entries;
    std::string_view Body = In.rest();
    size_t Pos = 0;
    while (Pos < Body.size()) {
      RangeEntry E{static_cast<uint8_t>(Body[Pos++])};
      // The decoder writes these numbers anew with putULEB, so a padded form, such as 0x80 0x00
      // for 0, would not come back as it was.
      auto LEB = [&](uint64_t &V) { return readCanonicalULEB(Body, Pos, V); };
      auto Addr = [&](uint64_t &V) {
        if (AddrSize > Body.size() - Pos)
          return false;
        V = readLE(Body.substr(Pos, AddrSize));
        Pos += AddrSize;
        return true;
      };
      bool Ok = true;
      switch (E.Kind) {
      case DW_RLE_end_of_list:
        break;
      case DW_RLE_base_addressx:
        Ok = LEB(E.A);
        break;
      case DW_RLE_startx_endx: case DW_RLE_startx_length: case DW_RLE_offset_pair:
        Ok = LEB(E.A) && LEB(E.B);
        break;
      case DW_RLE_base_address:
        Ok = Addr(E.A);
        break;
      case DW_RLE_start_end:
        Ok = Addr(E.A) && Addr(E.B);
        break;
      case DW_RLE_start_length:
        Ok = Addr(E.A) && LEB(E.B);
        break;
      default:
        Ok = false;
      }
      if (!Ok)
        return false;
      Entries.push_back(E);
    }
    putULEB(Entries.size(), Out);
    // Prev restarts at 0 for each unit but carries on across list ends, so a list's first address
    // is coded against the last one of the list before.
    uint64_t Prev = 0;
    for (const RangeEntry &E : Entries) {
      Out.push_back(static_cast<char>(E.Kind));
      switch (E.Kind) {
      case DW_RLE_base_addressx:
        putULEB(E.A, Out);
        break;
      case DW_RLE_startx_endx: case DW_RLE_startx_length: case DW_RLE_offset_pair:
        putULEB(E.A, Out);
        putULEB(E.B, Out);
        break;
      case DW_RLE_base_address:
        putDelta(E.A, Prev, AddrSize, Out);
        Prev = E.A;
        break;
      case DW_RLE_start_end:
        putDelta(E.A, Prev, AddrSize, Out);
        // The end is coded against its own start, so moving a range as a whole changes only the
        // first of the two deltas.
        putDelta(E.B, E.A, AddrSize, Out);
        Prev = E.B;
        break;
      case DW_RLE_start_length:
        putDelta(E.A, Prev, AddrSize, Out);
        putULEB(E.B, Out);
        Prev = E.A + E.B;
        break;
      case DW_RLE_end_of_list:
        if (ListEnds)
          ListEnds->push_back(Out.size());
        break;
      default:
        break;
      }
    }
  }
  return true;
}

Error decodeRngLists(Reader &In, std::string &Out) {
  while (!In.atEnd()) {
    uint64_t Is64, NOffsets, NEntries;
    uint8_t AddrSize;
    if (!In.uleb(Is64) || Is64 > 1 || !In.byte(AddrSize) || (AddrSize != 4 && AddrSize != 8) ||
        !In.uleb(NOffsets) || NOffsets > In.remaining())
      return bad("damaged range list header");
    size_t At = startUnit(Is64, Out);
    putLE(5, 2, Out);
    Out.push_back(static_cast<char>(AddrSize));
    Out.push_back('\0');
    putLE(NOffsets, 4, Out);
    for (uint64_t I = 0; I < NOffsets; ++I) {
      uint64_t Off;
      if (!In.uleb(Off))
        return bad("range list offsets cut short");
      putLE(Off, Is64 ? 8 : 4, Out);
    }
    // An entry takes at least its kind byte, so a count above the bytes left is damage and is
    // refused before the loop.
    if (!In.uleb(NEntries) || NEntries > In.remaining())
      return bad("damaged range list entry count");
    uint64_t Prev = 0;
    for (uint64_t I = 0; I < NEntries; ++I) {
      uint8_t Kind = 0;
      uint64_t A = 0, B = 0;
      bool Ok = In.byte(Kind);
      if (Ok)
        Out.push_back(static_cast<char>(Kind));
      // A missing kind byte is mapped to 0xff, which no case handles, so it ends in the same error
      // as an unknown kind.
      switch (Ok ? Kind : 0xff) {
      case DW_RLE_end_of_list:
        break;
      case DW_RLE_base_addressx:
        Ok = In.uleb(A);
        putULEB(A, Out);
        break;
      case DW_RLE_startx_endx: case DW_RLE_startx_length: case DW_RLE_offset_pair:
        Ok = In.uleb(A) && In.uleb(B);
        putULEB(A, Out);
        putULEB(B, Out);
        break;
      case DW_RLE_base_address:
        Ok = In.delta(Prev, AddrSize, A);
        putLE(A, AddrSize, Out);
        Prev = A;
        break;
      case DW_RLE_start_end:
        Ok = In.delta(Prev, AddrSize, A) && In.delta(A, AddrSize, B);
        putLE(A, AddrSize, Out);
        putLE(B, AddrSize, Out);
        Prev = B;
        break;
      case DW_RLE_start_length:
        Ok = In.delta(Prev, AddrSize, A) && In.uleb(B);
        putLE(A, AddrSize, Out);
        putULEB(B, Out);
        Prev = A + B;
        break;
      default:
        Ok = false;
      }
      if (!Ok)
        return bad("range list entries cut short or of an unknown kind");
    }
    finishUnit(At, Is64, Out);
  }
  return Error::success();
}

/// Range lists of DWARF 4: pairs of address words, a pair of zeros ending
/// each list. A pair is `uleb t`, t = 0 for the zeros, else zigzag(begin - P)
/// + 1, then `delta(end, begin)`; P is the end of the previous pair that is
/// not zeros (0 at first), so that a list starts against the one before and
/// code that grows moves only the lists around it.
bool encodeRanges(Reader &R, uint8_t AddrSize, std::string &Out, std::vector<size_t> *ListEnds) {
  // N counts address words, not pairs. For example, 44 bytes with 8-byte addresses give N = 5: two
  // pairs, one odd word, and 4 bytes copied verbatim at the end.
  uint64_t N = R.remaining() / AddrSize;
  putULEB(N, Out);
  uint64_t Prev = 0;
  for (uint64_t I = 0; I + 1 < N; I += 2) {
    uint64_t Begin = 0, End = 0;
    R.fixed(AddrSize, Begin);
    R.fixed(AddrSize, End);
    if (Begin == 0 && End == 0) {
      putULEB(0, Out);
      if (ListEnds)
        ListEnds->push_back(Out.size());
      continue;
    }
    // With Prev = 0x100 and Begin = 0x110 the delta 16 becomes zigzag 32 and is stored as 33. A
    // delta of 0 is stored as 1, which keeps it apart from the pair of zeros. UINT64_MAX has to be
    // refused because adding 1 would wrap to that reserved 0.
    uint64_t T = zigzag(fieldDelta(Begin, Prev, AddrSize));
    if (T == UINT64_MAX)
      return false;
    putULEB(T + 1, Out);
    putDelta(End, Begin, AddrSize, Out);
    Prev = End;
  }
  if (N % 2 == 1) {
    uint64_t V = 0;
    R.fixed(AddrSize, V);
    putDelta(V, Prev, AddrSize, Out);
  }
  Out.append(R.rest());
  return true;
}

Error decodeRanges(Reader &In, uint8_t AddrSize, std::string &Out) {
  uint64_t N, Prev = 0;
  if (!In.uleb(N) || N > In.remaining())
    return bad("damaged range count");
  for (uint64_t I = 0; I + 1 < N; I += 2) {
    uint64_t T, Begin, End;
    if (!In.uleb(T))
      return bad("ranges cut short");
    // Prev stays untouched here, as in the encoder, so the next list still starts against the last
    // real pair.
    if (T == 0) {
      Out.append(2 * size_t(AddrSize), '\0');
      continue;
    }
    Begin = applyFieldDelta(Prev, unzigzag(T - 1), AddrSize);
    if (!In.delta(Begin, AddrSize, End))
      return bad("ranges cut short");
    putLE(Begin, AddrSize, Out);
    putLE(End, AddrSize, Out);
    Prev = End;
  }
  if (N % 2 == 1) {
    uint64_t V;
    if (!In.delta(Prev, AddrSize, V))
      return bad("ranges cut short");
    putLE(V, AddrSize, Out);
  }
  Out.append(In.rest());
  return Error::success();
}

} // namespace

std::optional<TableKind> tableKindOf(std::string_view Name) {
  if (Name == "__debug_aranges")
    return TableKind::ARanges;
  if (Name == "__debug_rnglists")
    return TableKind::RngLists;
  if (Name == "__debug_ranges")
    return TableKind::Ranges;
  return std::nullopt;
}

// AddrSize steers only the DWARF 4 ranges, whose section has no header to name it; the other two
// kinds read it from their units. It is stored for every kind, though, and decodeAddressTable
// accepts only 4 or 8. ListEnds, when given, receives the payload offset just past each list's
// end, counting the two leading bytes; aranges add nothing to it, and entries may already have
// been added when the result is nullopt.
std::optional<std::string> encodeAddressTable(TableKind K, std::string_view Section,
                                              uint8_t AddrSize, std::vector<size_t> *ListEnds) {
  std::string Out;
  Out.push_back(static_cast<char>(K));
  Out.push_back(static_cast<char>(AddrSize));
  Reader R(Section);
  bool Ok = false;
  switch (K) {
  case TableKind::ARanges:
    Ok = encodeARanges(R, AddrSize, Out);
    break;
  case TableKind::RngLists:
    Ok = encodeRngLists(R, AddrSize, Out, ListEnds);
    break;
  case TableKind::Ranges:
    Ok = (AddrSize == 4 || AddrSize == 8) && encodeRanges(R, AddrSize, Out, ListEnds);
    break;
  }
  if (!Ok)
    return std::nullopt;
  return Out;
}

// Appends to Out, so bytes already there are kept; after an error Out may hold part of the
// section.
Error decodeAddressTable(std::string_view Payload, std::string &Out) {
  Reader In(Payload);
  uint8_t Kind, AddrSize;
  if (!In.byte(Kind) || !In.byte(AddrSize) || (AddrSize != 4 && AddrSize != 8))
    return bad("damaged header");
  switch (static_cast<TableKind>(Kind)) {
  case TableKind::ARanges:
    return decodeARanges(In, Out);
  case TableKind::RngLists:
    return decodeRngLists(In, Out);
  case TableKind::Ranges:
    return decodeRanges(In, AddrSize, Out);
  }
  return bad("unknown table kind");
}

} // namespace vorn::mccasformats::v1::addrtables
