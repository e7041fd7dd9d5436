#include "DwarfCodec.h"

namespace vorn::mccasformats::v1::dwarfcodec {

using namespace vorn::dwarf;

std::vector<std::string_view> SplitCursor::pieces(bool KeepEmpty) const {
  std::vector<std::string_view> Out;
  size_t Start = 0;
  std::string_view M(Main);
  for (size_t Cut : Cuts) {
    if (KeepEmpty || Cut > Start)
      Out.push_back(M.substr(Start, Cut - Start));
    Start = Cut;
  }
  if (KeepEmpty || Start < M.size())
    Out.push_back(M.substr(Start));
  return Out;
}

size_t fixedFormSize(uint16_t F, const UnitParams &P) {
  switch (F) {
  case DW_FORM_addr:
    return P.AddrSize;
  case DW_FORM_data1: case DW_FORM_ref1: case DW_FORM_flag: case DW_FORM_strx1:
  case DW_FORM_addrx1:
    return 1;
  case DW_FORM_data2: case DW_FORM_ref2: case DW_FORM_strx2: case DW_FORM_addrx2:
    return 2;
  case DW_FORM_strx3: case DW_FORM_addrx3:
    return 3;
  case DW_FORM_data4: case DW_FORM_ref4: case DW_FORM_strx4: case DW_FORM_addrx4:
  case DW_FORM_ref_sup4:
    return 4;
  case DW_FORM_data8: case DW_FORM_ref8: case DW_FORM_ref_sig8: case DW_FORM_ref_sup8:
    return 8;
  case DW_FORM_data16:
    return 16;
  case DW_FORM_strp: case DW_FORM_sec_offset: case DW_FORM_line_strp: case DW_FORM_strp_sup:
  case DW_FORM_GNU_ref_alt: case DW_FORM_GNU_strp_alt:
    return P.OffSize;
  case DW_FORM_ref_addr:
    return P.Version == 2 ? P.AddrSize : P.OffSize;
  default:
    return 0;
  }
}

bool isDistinctLineEntryForm(uint16_t Form) {
  return Form == DW_FORM_strp || Form == DW_FORM_line_strp || Form == DW_FORM_strp_sup ||
         Form == DW_FORM_sec_offset || Form == DW_FORM_GNU_strp_alt;
}

Error parseAbbrevBody(std::string_view B, size_t &Pos, AbbrevDecl &Decl) {
  size_t Start = Pos;
  coding::Reader R(B);
  R.seek(Pos);
  auto Bad = [&] {
    return codecError("abbreviation declaration at offset 0x%zx is truncated or invalid",
                      Start);
  };
  uint64_t Tag;
  uint8_t Children;
  if (!R.uleb(Tag) || Tag > 0xffff || !R.byte(Children))
    return Bad();
  Decl.Tag = static_cast<uint16_t>(Tag);
  Decl.HasChildren = Children != 0;
  Decl.Specs.clear();
  for (;;) {
    uint64_t Attr, Form;
    int64_t Implicit = 0;
    if (!R.uleb(Attr) || !R.uleb(Form) || Attr > 0xffff || Form > 0xffff)
      return Bad();
    if (Form == DW_FORM_implicit_const && !R.sleb(Implicit))
      return Bad();
    if (Attr == 0 && Form == 0)
      break;
    Decl.Specs.push_back({static_cast<uint16_t>(Attr), static_cast<uint16_t>(Form), Implicit});
  }
  Pos = R.pos();
  Decl.Body = std::string(B.substr(Start, Pos - Start));
  return Error::success();
}

Error parseAbbrevDecl(std::string_view Section, size_t &Pos, uint64_t &Code, AbbrevDecl &Decl) {
  coding::Reader R(Section);
  R.seek(Pos);
  if (!R.uleb(Code))
    return codecError("abbreviation declaration at offset 0x%zx is truncated or invalid", Pos);
  Pos = R.pos();
  if (Code == 0)
    return Error::success();
  return parseAbbrevBody(Section, Pos, Decl);
}

Expected<AbbrevSet> parseAbbrevSet(std::string_view Section, uint64_t Offset) {
  if (Offset >= Section.size())
    return codecError("abbreviation set offset 0x%llx is past the end of the "
                      "abbreviation section (size 0x%zx)",
                      static_cast<unsigned long long>(Offset), Section.size());
  AbbrevSet Set;
  size_t Pos = Offset;
  for (;;) {
    uint64_t Code;
    AbbrevDecl Decl;
    if (Error E = parseAbbrevDecl(Section, Pos, Code, Decl))
      return E;
    if (Code == 0)
      return Set;
    if (!Set.emplace(Code, std::move(Decl)).second)
      return codecError("abbreviation code %llu declared twice in the set at offset "
                        "0x%llx",
                        static_cast<unsigned long long>(Code),
                        static_cast<unsigned long long>(Offset));
  }
}

std::optional<uint64_t> unitSize(std::string_view Bytes) {
  if (Bytes.size() < 4)
    return std::nullopt;
  uint64_t Len = readLE(Bytes.substr(0, 4)), Field = 4;
  if (Len == DW_LENGTH_DWARF64) {
    if (Bytes.size() < 12)
      return std::nullopt;
    Len = readLE(Bytes.substr(4, 8));
    Field = 12;
  } else if (Len >= DW_LENGTH_lo_reserved) {
    return std::nullopt;
  }
  if (Len > Bytes.size() - Field)
    return std::nullopt;
  return Field + Len;
}

Expected<UnitHeader> parseUnitHeader(std::string_view B) {
  UnitHeader U;
  auto Bad = [&](const char *What) { return codecError("unit header: %s", What); };
  if (B.size() < 4)
    return Bad("truncated unit length");
  uint64_t Len = readLE(B.substr(0, 4));
  size_t Pos = 4;
  if (Len == DW_LENGTH_DWARF64) {
    if (B.size() < 12)
      return Bad("truncated unit length");
    Len = readLE(B.substr(4, 8));
    Pos = 12;
    U.Params.OffSize = 8;
  } else if (Len >= DW_LENGTH_lo_reserved) {
    return Bad("reserved unit length");
  }
  if (Len > UINT64_MAX - Pos)
    return Bad("unit length overflows");
  U.TotalSize = Pos + Len;
  auto Take = [&](size_t N, uint64_t &V) {
    if (B.size() - Pos < N)
      return false;
    V = readLE(B.substr(Pos, N));
    Pos += N;
    return true;
  };
  uint64_t V;
  if (!Take(2, V) || V < 2 || V > 5)
    return Bad("unsupported version");
  U.Version = U.Params.Version = static_cast<uint16_t>(V);
  if (U.Version >= 5) {
    uint64_t Type, Addr;
    if (!Take(1, Type) || !Take(1, Addr) || !Take(U.Params.OffSize, U.AbbrevOffset))
      return Bad("truncated header");
    U.UnitType = static_cast<uint8_t>(Type);
    U.Params.AddrSize = static_cast<uint8_t>(Addr);
    switch (U.UnitType) {
    case DW_UT_compile: case DW_UT_partial:
      break;
    case DW_UT_skeleton: case DW_UT_split_compile:
      if (!Take(8, V))
        return Bad("truncated header");
      break;
    case DW_UT_type: case DW_UT_split_type:
      if (!Take(8, V) || !Take(U.Params.OffSize, V))
        return Bad("truncated header");
      break;
    default:
      return Bad("unknown unit type");
    }
  } else {
    uint64_t Addr;
    if (!Take(U.Params.OffSize, U.AbbrevOffset) || !Take(1, Addr))
      return Bad("truncated header");
    U.UnitType = DW_UT_compile;
    U.Params.AddrSize = static_cast<uint8_t>(Addr);
  }
  if (U.Params.AddrSize != 4 && U.Params.AddrSize != 8)
    return Bad("address size is neither 4 nor 8");
  if (Pos > U.TotalSize)
    return Bad("header is longer than the unit");
  U.HeaderSize = static_cast<uint32_t>(Pos);
  return U;
}

} // namespace vorn::mccasformats::v1::dwarfcodec
