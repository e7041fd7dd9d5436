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

bool isDistinctLineEntryForm(uint16_t Form) {
  return Form == DW_FORM_strp || Form == DW_FORM_line_strp || Form == DW_FORM_strp_sup ||
         Form == DW_FORM_sec_offset || Form == DW_FORM_GNU_strp_alt;
}

namespace {

AbbrevDecl fromDeclaration(const DWARFAbbreviationDeclaration &D, std::string_view Section) {
  AbbrevDecl A;
  A.Tag = static_cast<uint16_t>(D.getTag());
  A.HasChildren = D.hasChildren();
  A.Specs.reserve(D.getNumAttributes());
  for (const AttributeSpec &Spec : D.attributes())
    A.Specs.push_back({static_cast<uint16_t>(Spec.Attr), static_cast<uint16_t>(Spec.Form), 0});
  A.Body = std::string(Section.substr(D.getBodyOffset(), D.getEndOffset() - D.getBodyOffset()));
  return A;
}

} // namespace

Error parseAbbrevDecl(std::string_view Section, size_t &Pos, uint64_t &Code, AbbrevDecl &Decl) {
  DataExtractor Data(Section, true, 0);
  uint64_t Offset = Pos;
  Expected<DWARFAbbreviationDeclaration> D = DWARFAbbreviationDeclaration::extract(Data, &Offset);
  if (!D)
    return D.takeError();
  Code = D->getCode();
  Pos = Offset;
  if (Code != 0)
    Decl = fromDeclaration(*D, Section);
  return Error::success();
}

Expected<AbbrevSet> parseAbbrevSet(std::string_view Section, uint64_t Offset) {
  Expected<DWARFAbbreviationDeclarationSet> Decls =
      DWARFAbbreviationDeclarationSet::parse(Section, Offset);
  if (!Decls)
    return Decls.takeError();
  AbbrevSet Set;
  for (const DWARFAbbreviationDeclaration &D : Decls->declarations())
    Set.emplace(D.getCode(), fromDeclaration(D, Section));
  return Set;
}

std::optional<size_t> scanLocationList(std::string_view B, bool Version5, uint8_t AddrSize,
                                       size_t *Length) {
  size_t Pos = 0, Bounded = 0;
  auto Done = [&]() -> std::optional<size_t> {
    if (Length)
      *Length = Pos;
    return Bounded;
  };
  auto Fixed = [&](size_t N, uint64_t &V) {
    if (N > B.size() - Pos)
      return false;
    V = readLE(B.substr(Pos, N));
    Pos += N;
    return true;
  };
  auto LEB = [&](uint64_t &V) {
    size_t Len;
    if (!scanLEB(B.substr(Pos), V, false, Len))
      return false;
    Pos += Len;
    return true;
  };
  auto Expr = [&](bool TwoByteLength) {
    uint64_t N;
    if (TwoByteLength ? !Fixed(2, N) : !LEB(N))
      return false;
    if (N > B.size() - Pos)
      return false;
    Pos += N;
    return true;
  };
  uint64_t Kind, X, Y;
  if (!Version5) {
    uint64_t Max = AddrSize == 8 ? ~0ull : (1ull << (8 * AddrSize)) - 1;
    for (;;) {
      if (!Fixed(AddrSize, X) || !Fixed(AddrSize, Y))
        return std::nullopt;
      if (X == 0 && Y == 0)
        return Done();
      if (X == Max)
        continue;
      if (!Expr(true))
        return std::nullopt;
      ++Bounded;
    }
  }
  for (;;) {
    if (!Fixed(1, Kind))
      return std::nullopt;
    bool Ok = true;
    switch (Kind) {
    case DW_LLE_end_of_list:
      return Done();
    case DW_LLE_base_addressx:
      Ok = LEB(X);
      break;
    case DW_LLE_startx_endx: case DW_LLE_offset_pair: case DW_LLE_startx_length:
      Ok = LEB(X) && LEB(Y) && Expr(false);
      break;
    case DW_LLE_default_location:
      Ok = Expr(false);
      break;
    case DW_LLE_base_address:
      Ok = Fixed(AddrSize, X);
      break;
    case DW_LLE_start_end:
      Ok = Fixed(AddrSize, X) && Fixed(AddrSize, Y) && Expr(false);
      break;
    case DW_LLE_start_length:
      Ok = Fixed(AddrSize, X) && LEB(Y) && Expr(false);
      break;
    case DW_LLE_GNU_view_pair:
      Ok = LEB(X) && LEB(Y);
      break;
    default:
      return std::nullopt;
    }
    if (!Ok)
      return std::nullopt;
    Bounded += isBoundedLocEntry(Kind);
  }
}

namespace {

constexpr size_t MaxLocationViews = 64;

/// Where the LEB128 numbers at the start of some bytes end, each read once
/// (when first asked for): the guess below asks for count after count of
/// view pairs.
class ViewNumbers {
public:
  explicit ViewNumbers(std::string_view B) : B(B) { Ends[0] = 0; }
  /// The bytes that N view pairs take (N <= MaxLocationViews), or nothing.
  std::optional<size_t> pairBytes(size_t N) {
    while (Count < 2 * N && !Failed) {
      uint64_t V;
      size_t Len;
      size_t Pos = Ends[Count];
      if (!scanLEB(B.substr(Pos), V, false, Len))
        Failed = true;
      else
        Ends[++Count] = Pos + Len;
    }
    if (2 * N > Count)
      return std::nullopt;
    return Ends[2 * N];
  }

private:
  std::string_view B;
  size_t Ends[2 * MaxLocationViews + 1];
  size_t Count = 0;
  bool Failed = false;
};

/// Whether B (whose numbers are Views) starts with N view pairs and a list of
/// N bounded entries (N = 0: a list alone); answers the bytes taken.
std::optional<size_t> viewsAndList(std::string_view B, ViewNumbers &Views, size_t N,
                                   bool Version5, uint8_t AddrSize) {
  std::optional<size_t> ViewEnd = Views.pairBytes(N);
  if (!ViewEnd)
    return std::nullopt;
  size_t Len = 0;
  std::optional<size_t> Bounded =
      scanLocationList(B.substr(*ViewEnd), Version5, AddrSize, &Len);
  if (!Bounded || (N != 0 && *Bounded != N))
    return std::nullopt;
  return *ViewEnd + Len;
}

} // namespace

size_t chooseLocationViews(std::string_view B, bool Version5, uint8_t AddrSize) {
  // GCC writes a list's view pairs just before it, one pair per bounded
  // entry. A count can match by chance (view numbers read as entries, or
  // list bytes as view numbers); a count is taken only if what follows its
  // list is the end or reads as views and a list of as many entries, the
  // smallest such. An empty list is not taken for what follows (a zero view
  // number reads as one).
  auto Follows = [&](std::string_view Next) {
    if (Next.empty())
      return true;
    ViewNumbers NextViews(Next);
    for (size_t M = 1; M <= MaxLocationViews; ++M) {
      if (viewsAndList(Next, NextViews, M, Version5, AddrSize))
        return true;
      if (!NextViews.pairBytes(M))
        break;
    }
    size_t Len = 0;
    std::optional<size_t> Bounded = scanLocationList(Next, Version5, AddrSize, &Len);
    return Bounded && *Bounded > 0;
  };
  ViewNumbers Views(B);
  for (size_t N = 1; N <= MaxLocationViews; ++N) {
    std::optional<size_t> Used = viewsAndList(B, Views, N, Version5, AddrSize);
    if (Used && Follows(B.substr(*Used)))
      return N;
    if (!Used && !Views.pairBytes(N))
      break;
  }
  return 0;
}

std::optional<size_t> countViewPairs(std::string_view B, uint64_t Length) {
  if (Length > B.size())
    return std::nullopt;
  size_t Pos = 0, Numbers = 0;
  while (Pos < Length) {
    uint64_t V;
    if (!coding::readCanonicalULEB(B, Pos, V))
      return std::nullopt;
    ++Numbers;
  }
  if (Pos != Length || Numbers % 2)
    return std::nullopt;
  return Numbers / 2;
}

std::optional<uint64_t> unitSize(std::string_view Bytes) {
  DWARFDataExtractor Data(Bytes, true, 0);
  uint64_t Pos = 0;
  Error Err = Error::success();
  auto [Len, Format] = Data.getInitialLength(&Pos, &Err);
  if (Err) {
    consumeError(std::move(Err));
    return std::nullopt;
  }
  if (Len > Bytes.size() - Pos)
    return std::nullopt;
  return Pos + Len;
}

Expected<DWARFUnitHeader> parseUnitHeader(std::string_view Bytes) {
  DWARFDataExtractor Data(Bytes, true, 0);
  uint64_t Pos = 0;
  Expected<DWARFUnitHeader> U = DWARFUnitHeader::extract(Data, &Pos, false, false);
  if (!U)
    return U.takeError();
  if (U->getAddressByteSize() != 4 && U->getAddressByteSize() != 8)
    return codecError("unit header: address size is neither 4 nor 8");
  return U;
}

} // namespace vorn::mccasformats::v1::dwarfcodec
