#include "vorn/mccas/ObjectFileIngest.h"

#include "DwarfCodec.h"
#include "MachOReader.h"
#include "vorn/mccas/BlockKinds.h"
#include "vorn/mccas/MCCASReader.h"
#include "vorn/mccas/MCObjectProxy.h"
#include "vorn/mccas/VBR8.h"

#include <algorithm>
#include <map>
#include <span>
#include <unordered_map>

namespace vorn::mccasformats::v1 {

using namespace dwarfcodec;

namespace {

/// Children of a payload-reference block: each distinct child referenced
/// once, the payload listing indices in order.
struct RefList {
  std::vector<cas::ObjectRef> Refs;
  std::unordered_map<cas::ObjectRef, uint32_t> Index;
  std::string Payload;

  void add(cas::ObjectRef R) {
    auto [It, New] = Index.emplace(R, static_cast<uint32_t>(Refs.size()));
    if (New)
      Refs.push_back(R);
    encodeVBR8(It->second, Payload);
  }
};

/// Strings at least this long get a block of their own in the symbol string
/// table; shorter runs stay together, since a reference would cost more than
/// sharing saves.
constexpr size_t MinSharedSymbolName = 24;

class Ingester {
public:
  Ingester(MCSchema &Schema, const macho::File &F, std::string_view Name)
      : Schema(Schema), CAS(Schema.getCAS()), F(F), Name(Name) {}

  Expected<cas::ObjectProxy> run();

private:
  Expected<cas::ObjectRef> store(BlockKind K, std::string_view Payload,
                                 std::span<const cas::ObjectRef> Refs = {});
  Expected<cas::ObjectRef> store(BlockKind K, const RefList &L) {
    return store(K, L.Payload, L.Refs);
  }
  Expected<cas::ObjectRef> storeRaw(std::string_view Bytes);
  /// Checks that a stored block rebuilds exactly Expected.
  bool rebuildsTo(cas::ObjectRef Ref, std::string_view Want);

  Expected<cas::ObjectRef> buildBody(bool Verbatim);
  Expected<cas::ObjectRef> buildGap(std::string_view Gap, bool Verbatim);
  Expected<cas::ObjectRef> buildRange(const macho::FileRange &R);
  Expected<cas::ObjectRef> buildSection(const macho::Section &S, uint32_t Index);
  Error addAtoms(const macho::Section &S, uint32_t Index, std::string_view Bytes, RefList &L);
  Expected<cas::ObjectRef> buildDebugContent(const macho::Section &S, std::string_view Bytes);
  Expected<cas::ObjectRef> buildStrings(BlockKind K, std::string_view Bytes);
  Expected<cas::ObjectRef> buildAbbrevs(std::string_view Bytes);
  Expected<cas::ObjectRef> buildLineTables(std::string_view Bytes);
  Expected<cas::ObjectRef> buildLineTable(std::string_view Table);
  Expected<cas::ObjectRef> buildInfo(std::string_view Bytes);
  Expected<cas::ObjectRef> buildUnit(std::string_view Unit, const UnitHeader &U);
  Expected<cas::ObjectRef> buildStringTable(std::string_view Bytes);
  Expected<cas::ObjectRef> wrapDebugData(BlockKind K, std::string_view Bytes);

  MCSchema &Schema;
  cas::ObjectStore &CAS;
  const macho::File &F;
  std::string_view Name;
  std::unordered_map<std::string_view, cas::ObjectRef> RawCache;
  // The abbreviation section, for the units that refer to it.
  std::optional<std::string_view> AbbrevBytes;
  std::optional<cas::ObjectRef> AbbrevRef;
  std::map<uint64_t, AbbrevSet> AbbrevSets;
};

Expected<cas::ObjectRef> Ingester::store(BlockKind K, std::string_view Payload,
                                         std::span<const cas::ObjectRef> Refs) {
  std::string Data;
  Data.reserve(Payload.size() + 1);
  Data.push_back(static_cast<char>(K));
  Data.append(Payload);
  Expected<cas::ObjectRef> Ref = CAS.store(Refs, Data);
  if (!Ref)
    return createStringError(std::string(Name) + ": cannot store an " +
                             std::string(getKindName(K)) + " block: " +
                             toString(Ref.takeError()));
  return Ref;
}

Expected<cas::ObjectRef> Ingester::storeRaw(std::string_view Bytes) {
  auto It = RawCache.find(Bytes);
  if (It != RawCache.end())
    return It->second;
  Expected<cas::ObjectRef> Ref = store(BlockKind::Data, Bytes);
  if (Ref)
    RawCache.emplace(Bytes, *Ref);
  return Ref;
}

bool Ingester::rebuildsTo(cas::ObjectRef Ref, std::string_view Want) {
  Expected<MCObjectProxy> Block = MCObjectProxy::get(Schema, CAS.getProxy(Ref));
  if (!Block) {
    consumeError(Block.takeError());
    return false;
  }
  MCCASReader Reader(nulls(), Triple(), Schema);
  std::string Out;
  if (Error E = Reader.materialize(*Block, Out)) {
    consumeError(std::move(E));
    return false;
  }
  return Out == Want;
}

Expected<cas::ObjectRef> Ingester::wrapDebugData(BlockKind K, std::string_view Bytes) {
  Expected<cas::ObjectRef> Raw = store(BlockKind::DebugData, Bytes);
  if (!Raw || K == BlockKind::DebugData)
    return Raw;
  RefList L;
  L.add(*Raw);
  return store(K, L);
}

Expected<cas::ObjectRef> Ingester::buildStrings(BlockKind K, std::string_view Bytes) {
  RefList L;
  std::unordered_map<std::string_view, cas::ObjectRef> Seen;
  size_t Pos = 0;
  while (Pos < Bytes.size()) {
    size_t Nul = Bytes.find('\0', Pos);
    if (Nul == std::string_view::npos) {
      Expected<cas::ObjectRef> Tail = store(BlockKind::DebugData, Bytes.substr(Pos));
      if (!Tail)
        return Tail.takeError();
      L.add(*Tail);
      break;
    }
    std::string_view S = Bytes.substr(Pos, Nul - Pos);
    auto It = Seen.find(S);
    if (It == Seen.end()) {
      Expected<cas::ObjectRef> Ref = store(K, S);
      if (!Ref)
        return Ref.takeError();
      It = Seen.emplace(S, *Ref).first;
    }
    L.add(It->second);
    Pos = Nul + 1;
  }
  return store(BlockKind::Section, L);
}

Expected<cas::ObjectRef> Ingester::buildAbbrevs(std::string_view Bytes) {
  SplitCursor Cur(Bytes);
  if (Error E = codeAbbrevSection(Cur)) {
    consumeError(std::move(E));
    return wrapDebugData(BlockKind::DebugAbbrevSection, Bytes);
  }
  RefList L;
  Expected<cas::ObjectRef> Distinct = store(BlockKind::DebugAbbrevDistinct, Cur.DistinctBytes);
  if (!Distinct)
    return Distinct.takeError();
  L.add(*Distinct);
  for (std::string_view Piece : Cur.pieces(false)) {
    Expected<cas::ObjectRef> Decl = store(BlockKind::DebugAbbrev, Piece);
    if (!Decl)
      return Decl.takeError();
    L.add(*Decl);
  }
  Expected<cas::ObjectRef> Ref = store(BlockKind::DebugAbbrevSection, L);
  if (!Ref || rebuildsTo(*Ref, Bytes))
    return Ref;
  return wrapDebugData(BlockKind::DebugAbbrevSection, Bytes);
}

Expected<cas::ObjectRef> Ingester::buildLineTable(std::string_view Table) {
  SplitCursor Cur(Table);
  if (Error E = codeLineTable(Cur)) {
    consumeError(std::move(E));
    return wrapDebugData(BlockKind::DebugLineSection, Table);
  }
  RefList L;
  Expected<cas::ObjectRef> Distinct = store(BlockKind::DebugLineDistinct, Cur.DistinctBytes);
  if (!Distinct)
    return Distinct.takeError();
  L.add(*Distinct);
  bool First = true;
  for (std::string_view Piece : Cur.pieces(false)) {
    Expected<cas::ObjectRef> Ref =
        store(First ? BlockKind::DebugLineHeader : BlockKind::DebugLineSequence, Piece);
    if (!Ref)
      return Ref.takeError();
    L.add(*Ref);
    First = false;
  }
  Expected<cas::ObjectRef> Ref = store(BlockKind::DebugLineSection, L);
  if (!Ref || rebuildsTo(*Ref, Table))
    return Ref;
  return wrapDebugData(BlockKind::DebugLineSection, Table);
}

/// Size of the table or unit starting at Bytes (its length field included),
/// or nothing when the length field is bad or runs past Bytes.
std::optional<uint64_t> unitSize(std::string_view Bytes) {
  if (Bytes.size() < 4)
    return std::nullopt;
  uint64_t Len = readLE(Bytes.substr(0, 4)), Field = 4;
  if (Len == dwarf::DW_LENGTH_DWARF64) {
    if (Bytes.size() < 12)
      return std::nullopt;
    Len = readLE(Bytes.substr(4, 8));
    Field = 12;
  } else if (Len >= dwarf::DW_LENGTH_lo_reserved) {
    return std::nullopt;
  }
  if (Len > Bytes.size() - Field)
    return std::nullopt;
  return Field + Len;
}

Expected<cas::ObjectRef> Ingester::buildLineTables(std::string_view Bytes) {
  RefList L;
  size_t Pos = 0;
  while (Pos < Bytes.size()) {
    std::string_view Rest = Bytes.substr(Pos);
    std::optional<uint64_t> Size = unitSize(Rest);
    Expected<cas::ObjectRef> Ref = Size ? buildLineTable(Rest.substr(0, *Size))
                                        : wrapDebugData(BlockKind::DebugLineSection, Rest);
    if (!Ref)
      return Ref.takeError();
    L.add(*Ref);
    Pos += Size ? *Size : Rest.size();
  }
  return store(BlockKind::Section, L);
}

/// Records block starts while a unit is split.
struct SplitHooks {
  SplitCursor &Cur;
  std::vector<uint64_t> Starts{0};
  uint64_t Entries = 0;

  Error onEntry(uint64_t Index, uint64_t Code, const AbbrevDecl *, bool ParentSplits) {
    Entries = Index + 1;
    if (Code != 0 && ParentSplits) {
      Cur.cut();
      Starts.push_back(Index);
    }
    return Error::success();
  }
  void onStart(uint16_t, uint64_t) {}
  void onAttr(uint16_t, uint16_t, std::string_view, bool) {}
  void onEnd(bool) {}
};

Expected<cas::ObjectRef> Ingester::buildUnit(std::string_view Unit, const UnitHeader &U) {
  auto Verbatim = [&] { return store(BlockKind::DebugData, Unit); };
  if (!AbbrevBytes)
    return Verbatim();
  auto SetIt = AbbrevSets.find(U.AbbrevOffset);
  if (SetIt == AbbrevSets.end()) {
    Expected<AbbrevSet> Set = parseAbbrevSet(*AbbrevBytes, U.AbbrevOffset);
    if (!Set) {
      consumeError(Set.takeError());
      return Verbatim();
    }
    SetIt = AbbrevSets.emplace(U.AbbrevOffset, std::move(*Set)).first;
  }
  SplitCursor Cur(Unit.substr(U.HeaderSize));
  SplitHooks Hooks{Cur};
  if (Error E = walkDIEs(Cur, U.Params, SetIt->second, Hooks)) {
    consumeError(std::move(E));
    return Verbatim();
  }
  std::vector<cas::ObjectRef> Refs;
  Expected<cas::ObjectRef> Distinct = store(BlockKind::DIEDistinct, Cur.DistinctBytes);
  if (!Distinct)
    return Distinct.takeError();
  Refs.push_back(*Distinct);
  Refs.push_back(*AbbrevRef);
  std::vector<std::string_view> Pieces = Cur.pieces(true);
  if (Pieces.size() != Hooks.Starts.size())
    return Verbatim();
  std::string Payload;
  encodeVBR8(U.HeaderSize, Payload);
  Payload.append(Unit.substr(0, U.HeaderSize));
  for (size_t I = 0; I < Pieces.size(); ++I) {
    Expected<cas::ObjectRef> Ref = store(BlockKind::DIEData, Pieces[I]);
    if (!Ref)
      return Ref.takeError();
    Refs.push_back(*Ref);
    uint64_t End = I + 1 < Hooks.Starts.size() ? Hooks.Starts[I + 1] : Hooks.Entries;
    encodeVBR8(static_cast<uint32_t>(End - Hooks.Starts[I]), Payload);
  }
  Expected<cas::ObjectRef> Ref = store(BlockKind::DIETopLevel, Payload, Refs);
  if (!Ref || rebuildsTo(*Ref, Unit))
    return Ref;
  return Verbatim();
}

Expected<cas::ObjectRef> Ingester::buildInfo(std::string_view Bytes) {
  std::vector<cas::ObjectRef> Units;
  size_t Pos = 0;
  while (Pos < Bytes.size()) {
    std::string_view Rest = Bytes.substr(Pos);
    Expected<UnitHeader> U = parseUnitHeader(Rest);
    if (!U || U->TotalSize > Rest.size() || Rest.size() > UINT32_MAX) {
      if (!U)
        consumeError(U.takeError());
      Expected<cas::ObjectRef> Tail = store(BlockKind::DebugData, Rest);
      if (!Tail)
        return Tail.takeError();
      Units.push_back(*Tail);
      break;
    }
    Expected<cas::ObjectRef> Ref = buildUnit(Rest.substr(0, U->TotalSize), *U);
    if (!Ref)
      return Ref.takeError();
    Units.push_back(*Ref);
    Pos += U->TotalSize;
  }
  Expected<cas::ObjectRef> Info = store(BlockKind::DebugInfoSection, "", Units);
  if (!Info)
    return Info.takeError();
  RefList L;
  L.add(*Info);
  return store(BlockKind::Section, L);
}

Expected<cas::ObjectRef> Ingester::buildDebugContent(const macho::Section &S,
                                                     std::string_view Bytes) {
  const std::string &N = S.SectName;
  if (N == "__debug_str")
    return buildStrings(BlockKind::DebugString, Bytes);
  if (N == "__debug_line_str")
    return buildStrings(BlockKind::DebugLineString, Bytes);
  if (N == "__debug_abbrev" && AbbrevRef) {
    RefList L;
    L.add(*AbbrevRef);
    return store(BlockKind::Section, L);
  }
  if (N == "__debug_line")
    return buildLineTables(Bytes);
  if (N == "__debug_info")
    return buildInfo(Bytes);
  RefList L;
  Expected<cas::ObjectRef> Raw = store(BlockKind::DebugData, Bytes);
  if (!Raw)
    return Raw.takeError();
  L.add(*Raw);
  return store(BlockKind::Section, L);
}

Error Ingester::addAtoms(const macho::Section &S, uint32_t Index, std::string_view Bytes,
                         RefList &L) {
  std::vector<uint64_t> Cuts;
  for (const macho::Symbol &Sym : F.Symbols) {
    if ((Sym.Type & macho::N_STAB) || (Sym.Type & macho::N_TYPE) != macho::N_SECT ||
        Sym.Sect != Index + 1 || Sym.Value <= S.Addr || Sym.Value - S.Addr >= Bytes.size())
      continue;
    Cuts.push_back(Sym.Value - S.Addr);
  }
  if (S.isCString())
    for (size_t I = 0; I + 1 < Bytes.size(); ++I)
      if (Bytes[I] == '\0')
        Cuts.push_back(I + 1);
  std::sort(Cuts.begin(), Cuts.end());
  Cuts.erase(std::unique(Cuts.begin(), Cuts.end()), Cuts.end());
  Cuts.push_back(Bytes.size());
  uint64_t Start = 0;
  for (uint64_t Cut : Cuts) {
    Expected<cas::ObjectRef> Content = storeRaw(Bytes.substr(Start, Cut - Start));
    if (!Content)
      return Content.takeError();
    RefList Atom;
    Atom.add(*Content);
    Expected<cas::ObjectRef> Ref = store(BlockKind::Atom, Atom);
    if (!Ref)
      return Ref.takeError();
    L.add(*Ref);
    Start = Cut;
  }
  return Error::success();
}

Expected<cas::ObjectRef> Ingester::buildSection(const macho::Section &S, uint32_t Index) {
  std::string_view Bytes = F.Bytes.substr(S.Offset, S.Size);
  if (S.isDebug()) {
    Expected<cas::ObjectRef> Ref = buildDebugContent(S, Bytes);
    if (!Ref || rebuildsTo(*Ref, Bytes))
      return Ref;
    RefList L;
    Expected<cas::ObjectRef> Raw = store(BlockKind::DebugData, Bytes);
    if (!Raw)
      return Raw.takeError();
    L.add(*Raw);
    return store(BlockKind::Section, L);
  }
  RefList L;
  if (Error E = addAtoms(S, Index, Bytes, L))
    return E;
  return store(BlockKind::Section, L);
}

Expected<cas::ObjectRef> Ingester::buildStringTable(std::string_view Bytes) {
  std::vector<cas::ObjectRef> Refs;
  size_t RunStart = 0, Pos = 0;
  auto FlushRun = [&](size_t End) -> Error {
    if (End > RunStart) {
      std::string_view Run = Bytes.substr(RunStart, End - RunStart);
      Expected<cas::ObjectRef> Ref = buildGap(Run, Run.size() < 2);
      if (!Ref)
        return Ref.takeError();
      Refs.push_back(*Ref);
    }
    return Error::success();
  };
  while (Pos < Bytes.size()) {
    size_t Nul = Bytes.find('\0', Pos);
    if (Nul == std::string_view::npos)
      break;
    if (Nul - Pos >= MinSharedSymbolName) {
      if (Error E = FlushRun(Pos))
        return E;
      Expected<cas::ObjectRef> Ref = store(BlockKind::SymbolName, Bytes.substr(Pos, Nul - Pos));
      if (!Ref)
        return Ref.takeError();
      Refs.push_back(*Ref);
      RunStart = Nul + 1;
    }
    Pos = Nul + 1;
  }
  if (Error E = FlushRun(Bytes.size()))
    return E;
  return store(BlockKind::StringTable, "", Refs);
}

Expected<cas::ObjectRef> Ingester::buildGap(std::string_view Gap, bool Verbatim) {
  if (!Verbatim && Gap.find_first_not_of('\0') == std::string_view::npos) {
    std::string Len;
    encodeVBR8(static_cast<uint32_t>(Gap.size()), Len);
    return store(BlockKind::Padding, Len);
  }
  return storeRaw(Gap);
}

Expected<cas::ObjectRef> Ingester::buildRange(const macho::FileRange &R) {
  std::string_view Bytes = F.Bytes.substr(R.Begin, R.End - R.Begin);
  switch (R.Kind) {
  case macho::FileRange::LoadCommand:
    return store(BlockKind::LoadCommand, Bytes);
  case macho::FileRange::SectionContents:
    return buildSection(F.Sections[R.Index], R.Index);
  case macho::FileRange::Relocations:
    return store(BlockKind::Relocations, Bytes);
  case macho::FileRange::SymbolEntries: {
    Expected<cas::ObjectRef> Entries = store(BlockKind::SymbolEntries, Bytes);
    if (!Entries)
      return Entries.takeError();
    RefList L;
    L.add(*Entries);
    return store(BlockKind::SymbolTable, L);
  }
  case macho::FileRange::StringTable:
    return buildStringTable(Bytes);
  case macho::FileRange::Other:
    break;
  }
  return storeRaw(Bytes);
}

Expected<cas::ObjectRef> Ingester::buildBody(bool Verbatim) {
  RefList Body;
  uint64_t Pos = macho::HeaderSize;
  auto AddGap = [&](uint64_t End) -> Error {
    if (End <= Pos)
      return Error::success();
    Expected<cas::ObjectRef> Ref = buildGap(F.Bytes.substr(Pos, End - Pos), Verbatim);
    if (!Ref)
      return Ref.takeError();
    Body.add(*Ref);
    Pos = End;
    return Error::success();
  };
  if (!Verbatim) {
    for (const macho::FileRange &R : F.Ranges) {
      if (Error E = AddGap(R.Begin))
        return E;
      Expected<cas::ObjectRef> Ref = buildRange(R);
      if (!Ref)
        return Ref.takeError();
      Body.add(*Ref);
      Pos = R.End;
    }
  }
  if (Error E = AddGap(F.Bytes.size()))
    return E;
  return store(BlockKind::Group, Body);
}

Expected<cas::ObjectProxy> Ingester::run() {
  // The abbreviation section comes first: units refer to it.
  for (const macho::Section &S : F.Sections) {
    if (S.isDebug() && !S.isZeroFill() && S.SectName == "__debug_abbrev" && S.Size > 0 &&
        !AbbrevRef) {
      AbbrevBytes = F.Bytes.substr(S.Offset, S.Size);
      Expected<cas::ObjectRef> Ref = buildAbbrevs(*AbbrevBytes);
      if (!Ref)
        return Ref.takeError();
      AbbrevRef = *Ref;
    }
  }
  Expected<cas::ObjectRef> Header = store(BlockKind::Header, F.Bytes.substr(0, macho::HeaderSize));
  if (!Header)
    return Header.takeError();
  std::string TripleText = F.getTriple();
  std::string RootPayload;
  encodeVBR8(static_cast<uint32_t>(TripleText.size()), RootPayload);
  RootPayload.append(TripleText);

  for (bool Verbatim : {false, true}) {
    Expected<cas::ObjectRef> Body = buildBody(Verbatim);
    if (!Body)
      return Body.takeError();
    // The whole file must come back before the root is stored.
    std::string Rebuilt(F.Bytes.substr(0, macho::HeaderSize));
    Expected<MCObjectProxy> BodyBlock = MCObjectProxy::get(Schema, CAS.getProxy(*Body));
    if (!BodyBlock)
      return BodyBlock.takeError();
    MCCASReader Reader(nulls(), Triple(TripleText), Schema);
    if (Error E = Reader.materialize(*BodyBlock, Rebuilt)) {
      consumeError(std::move(E));
      continue;
    }
    if (Rebuilt != F.Bytes)
      continue;
    cas::ObjectRef Refs[] = {Schema.getRootNodeTypeRef(), *Header, *Body};
    Expected<cas::ObjectRef> Root = store(BlockKind::Assembler, RootPayload, Refs);
    if (!Root)
      return Root.takeError();
    Expected<cas::ObjectProxy> Proxy = CAS.getProxy(*Root);
    if (!Proxy)
      return createStringError(std::string(Name) + ": cannot load the stored root: " +
                               toString(Proxy.takeError()));
    return Proxy;
  }
  return createStringError(std::string(Name) +
                           ": the stored blocks do not rebuild the file; nothing was stored");
}

} // namespace

Expected<cas::ObjectProxy> ingestObjectFile(MCSchema &Schema, std::string_view FileBytes,
                                            std::string_view NameForErrors) {
  if (Error E = Schema.checkUsable())
    return createStringError(std::string(NameForErrors) + ": " + toString(std::move(E)));
  if (FileBytes.size() > UINT32_MAX)
    return createStringError(std::string(NameForErrors) +
                             ": files of 4 GiB or more are not supported");
  Expected<macho::File> F = macho::parseFile(FileBytes, NameForErrors);
  if (!F)
    return F.takeError();
  return Ingester(Schema, *F, NameForErrors).run();
}

} // namespace vorn::mccasformats::v1
