#include "vorn/mccas/ObjectFileIngest.h"

#include "AddressTables.h"
#include "DIECodec.h"
#include "DwarfCodec.h"
#include "Fixups.h"
#include "MachOCodec.h"
#include "MachOReader.h"
#include "SchemaCaches.h"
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
  std::unordered_map<cas::ObjectRef, uint32_t> Index; // once the list is long
  std::string Payload;

  void add(cas::ObjectRef R) {
    constexpr size_t Linear = 16;
    if (Refs.size() < Linear) {
      auto It = std::find(Refs.begin(), Refs.end(), R);
      uint32_t I = static_cast<uint32_t>(It - Refs.begin());
      if (It == Refs.end())
        Refs.push_back(R);
      encodeVBR8(I, Payload);
      return;
    }
    if (Index.empty())
      for (uint32_t I = 0; I < Refs.size(); ++I)
        Index.emplace(Refs[I], I);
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

/// How much of the file is split, from the finest split down to the file kept
/// whole. Each is tried in turn until the stored graph rebuilds the input.
enum class Split {
  /// Everything, with position-independent contents, coded load commands,
  /// relocations and symbols; one check of the whole file.
  Full,
  /// The same, but every DWARF part is checked on its own and kept whole if
  /// it does not come back.
  FullChecked,
  /// Sections and DWARF split and checked part by part; the Mach-O structures
  /// verbatim and the contents as they are.
  Plain,
  /// The body as raw bytes.
  Verbatim,
};

class Ingester {
public:
  Ingester(MCSchema &Schema, const macho::File &F, std::string_view Name)
      : Schema(Schema), CAS(Schema.getCAS()), F(F), Name(Name) {}

  Expected<cas::ObjectProxy> run();

private:
  bool transforms() const { return Mode == Split::Full || Mode == Split::FullChecked; }
  bool checkParts() const { return Mode != Split::Full; }

  Expected<cas::ObjectRef> store(BlockKind K, std::string_view Payload,
                                 std::span<const cas::ObjectRef> Refs = {});
  Expected<cas::ObjectRef> store(BlockKind K, const RefList &L) {
    return store(K, L.Payload, L.Refs);
  }
  Expected<cas::ObjectRef> storeRaw(std::string_view Bytes);
  /// Checks that a stored block rebuilds exactly Want (when parts are checked).
  bool rebuildsTo(cas::ObjectRef Ref, std::string_view Want);

  void prepare();
  std::vector<uint64_t> atomCuts(const macho::Section &S, std::string_view Bytes) const;
  Expected<cas::ObjectRef> buildBody();
  Expected<cas::ObjectRef> buildGap(std::string_view Gap, bool Verbatim);
  Expected<std::optional<cas::ObjectRef>> buildLoadCommands();
  Expected<cas::ObjectRef> buildRange(const macho::FileRange &R);
  Expected<cas::ObjectRef> buildSection(const macho::Section &S, uint32_t Index);
  Expected<cas::ObjectRef> buildDebugContent(const macho::Section &S, std::string_view Bytes);
  Expected<cas::ObjectRef> buildStrings(BlockKind K, std::string_view Bytes);
  Expected<cas::ObjectRef> buildAbbrevs(std::string_view Bytes);
  Expected<cas::ObjectRef> buildAbbrevsUncached(std::string_view Bytes);
  Expected<cas::ObjectRef> buildLineTables(std::string_view Bytes);
  Expected<cas::ObjectRef> buildLineTable(std::string_view Table);
  Expected<cas::ObjectRef> buildInfo(std::string_view Bytes);
  Expected<cas::ObjectRef> buildUnit(std::string_view Unit, const UnitHeader &U);
  Expected<cas::ObjectRef> buildAddressTable(addrtables::TableKind K, std::string_view Bytes);
  Expected<cas::ObjectRef> buildStringTable(std::string_view Bytes);
  Expected<cas::ObjectRef> buildRelocations(std::string_view Bytes, uint32_t Section);
  Expected<cas::ObjectRef> buildSymbols(std::string_view Bytes);
  Expected<cas::ObjectRef> wrapDebugData(BlockKind K, std::string_view Bytes);

  MCSchema &Schema;
  cas::ObjectStore &CAS;
  const macho::File &F;
  std::string_view Name;
  Split Mode = Split::Full;
  /// The file with position-independent section contents (transforms only);
  /// one buffer per thread, so that ingesting file after file reuses it.
  std::string &Image = ImageBuffer;
  static thread_local std::string ImageBuffer;
  bool Normalized = false;
  /// Where the atoms of each section start.
  machocodec::SectionAtoms Atoms;
  /// Target hints of the relocations of each section.
  fixups::TargetHints Hints;
  /// Function entries, where line-table pieces may start.
  LineCutAddresses Entries;
  std::unordered_map<std::string_view, cas::ObjectRef> RawCache;
  std::string Scratch;
  // The abbreviation section, for the units that refer to it.
  std::optional<std::string_view> AbbrevBytes;
  std::optional<cas::ObjectRef> AbbrevRef;
  std::map<uint64_t, std::shared_ptr<const diecodec::AbbrevTable>> AbbrevTables;

  /// The abbreviation set at Offset of the stored abbreviation section, or
  /// nothing when it does not parse or the block does not rebuild the bytes
  /// the units were read with.
  std::shared_ptr<const diecodec::AbbrevTable> abbrevTable(uint64_t Offset);
};

std::shared_ptr<const diecodec::AbbrevTable> Ingester::abbrevTable(uint64_t Offset) {
  auto It = AbbrevTables.find(Offset);
  if (It != AbbrevTables.end())
    return It->second;
  MCSchema::Caches &C = Schema.getCaches();
  bool Found;
  std::shared_ptr<const diecodec::AbbrevTable> T = C.findAbbrevs(*AbbrevRef, Offset, Found);
  if (!Found) {
    // Readers take the set from the block: it must be the set read here.
    Expected<MCObjectProxy> Block = MCObjectProxy::get(Schema, CAS.getProxy(*AbbrevRef));
    std::string Rebuilt;
    if (Block) {
      MCCASReader Reader(nulls(), Triple(), Schema);
      if (Error E = Reader.materialize(*Block, Rebuilt))
        consumeError(std::move(E));
    } else {
      consumeError(Block.takeError());
    }
    if (Rebuilt == *AbbrevBytes) {
      Expected<AbbrevSet> Set = parseAbbrevSet(*AbbrevBytes, Offset);
      if (Set)
        T = std::make_shared<const diecodec::AbbrevTable>(
            diecodec::makeAbbrevTable(std::move(*Set)));
      else
        consumeError(Set.takeError());
      if (T)
        C.addAbbrevs(*AbbrevRef, Offset, T);
    }
  }
  AbbrevTables.emplace(Offset, T);
  return T;
}

Expected<cas::ObjectRef> Ingester::store(BlockKind K, std::string_view Payload,
                                         std::span<const cas::ObjectRef> Refs) {
  Scratch.clear();
  Scratch.push_back(static_cast<char>(K));
  Scratch.append(Payload);
  Expected<cas::ObjectRef> Ref = Schema.storeBlock(Refs, Scratch);
  if (!Ref)
    return wrapError(std::string(Name) + ": cannot store an " + std::string(getKindName(K)) +
                         " block",
                     Ref.takeError());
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
  if (!checkParts())
    return true;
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
  // The objects of a build mostly share one abbreviation section: split and
  // check it once.
  MCSchema::Caches::Key Memo = MCSchema::Caches::blockKey({}, Bytes);
  Memo.B ^= static_cast<uint64_t>(Mode) + 0x51; // checked and unchecked splits apart
  if (std::optional<cas::ObjectRef> Known = Schema.getCaches().findPart(Memo))
    return *Known;
  Expected<cas::ObjectRef> Built = buildAbbrevsUncached(Bytes);
  if (Built)
    Schema.getCaches().addPart(Memo, *Built);
  return Built;
}

Expected<cas::ObjectRef> Ingester::buildAbbrevsUncached(std::string_view Bytes) {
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
  if (Error E = codeLineTable(Cur, &Entries)) {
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

Expected<cas::ObjectRef> Ingester::buildUnit(std::string_view Unit, const UnitHeader &U) {
  auto Verbatim = [&] { return store(BlockKind::DebugData, Unit); };
  if (!AbbrevBytes)
    return Verbatim();
  std::shared_ptr<const diecodec::AbbrevTable> Table = abbrevTable(U.AbbrevOffset);
  if (!Table)
    return Verbatim();
  Expected<diecodec::SplitUnit> Split = diecodec::splitUnit(Unit, U, *Table);
  if (!Split) {
    consumeError(Split.takeError());
    return Verbatim();
  }
  // Children are stored before the blocks that refer to them.
  std::vector<cas::ObjectRef> Refs(Split->Blocks.size(), cas::ObjectRef::fromInternal(0));
  std::vector<cas::ObjectRef> ChildRefs;
  for (size_t I = Split->Blocks.size(); I-- > 0;) {
    const diecodec::PendingDIEBlock &B = Split->Blocks[I];
    ChildRefs.clear();
    for (size_t C : B.Children)
      ChildRefs.push_back(Refs[C]);
    Expected<cas::ObjectRef> Ref = store(BlockKind::DIEData, B.Payload, ChildRefs);
    if (!Ref)
      return Ref.takeError();
    Refs[I] = *Ref;
  }
  Expected<cas::ObjectRef> Distinct = store(BlockKind::DIEDistinct, Split->Distinct);
  if (!Distinct)
    return Distinct.takeError();
  Expected<cas::ObjectRef> Addresses = store(BlockKind::DIEAddressData, Split->Addresses);
  if (!Addresses)
    return Addresses.takeError();
  std::string Payload;
  encodeVBR8(U.HeaderSize, Payload);
  Payload.append(Unit.substr(0, U.HeaderSize));
  cas::ObjectRef TopRefs[] = {*Distinct, *Addresses, *AbbrevRef, Refs[0]};
  Expected<cas::ObjectRef> Ref = store(BlockKind::DIETopLevel, Payload, TopRefs);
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

Expected<cas::ObjectRef> Ingester::buildAddressTable(addrtables::TableKind K,
                                                     std::string_view Bytes) {
  std::optional<std::string> Coded = addrtables::encodeAddressTable(K, Bytes, 8);
  std::string Back;
  if (Coded) {
    if (Error E = addrtables::decodeAddressTable(*Coded, Back)) {
      consumeError(std::move(E));
      Coded.reset();
    }
  }
  RefList L;
  Expected<cas::ObjectRef> Ref = Coded && Back == Bytes
                                     ? store(BlockKind::DebugAddressTable, *Coded)
                                     : store(BlockKind::DebugData, Bytes);
  if (!Ref)
    return Ref.takeError();
  L.add(*Ref);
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
  if (std::optional<addrtables::TableKind> K = addrtables::tableKindOf(N))
    return buildAddressTable(*K, Bytes);
  RefList L;
  Expected<cas::ObjectRef> Raw = store(BlockKind::DebugData, Bytes);
  if (!Raw)
    return Raw.takeError();
  L.add(*Raw);
  return store(BlockKind::Section, L);
}

/// Where the atoms of a section start: its start, every symbol inside it,
/// every string of a C-string section and every record of an exception
/// frame section.
std::vector<uint64_t> Ingester::atomCuts(const macho::Section &S, std::string_view Bytes) const {
  std::vector<uint64_t> Cuts{0};
  uint32_t Index = static_cast<uint32_t>(&S - F.Sections.data());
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
  if (S.SectName == "__eh_frame") {
    // Each CIE and FDE is one atom: the same function's entry is the same
    // wherever it sits.
    uint64_t Pos = 0;
    while (Bytes.size() - Pos >= 4) {
      uint64_t Len = coding::readLE(Bytes.substr(Pos, 4)), Field = 4;
      if (Len == 0xffffffff) {
        if (Bytes.size() - Pos < 12)
          break;
        Len = coding::readLE(Bytes.substr(Pos + 4, 8));
        Field = 12;
      }
      if (Len > Bytes.size() - Pos - Field)
        break;
      Pos += Field + Len;
      if (Pos < Bytes.size())
        Cuts.push_back(Pos);
    }
  }
  std::sort(Cuts.begin(), Cuts.end());
  Cuts.erase(std::unique(Cuts.begin(), Cuts.end()), Cuts.end());
  return Cuts;
}

Expected<cas::ObjectRef> Ingester::buildSection(const macho::Section &S, uint32_t Index) {
  std::string_view Bytes =
      std::string_view(transforms() ? Image : std::string_view(F.Bytes)).substr(S.Offset, S.Size);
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
  const std::vector<uint64_t> &Cuts = Atoms[Index];
  for (size_t I = 0; I < Cuts.size(); ++I) {
    uint64_t End = I + 1 < Cuts.size() ? Cuts[I + 1] : Bytes.size();
    Expected<cas::ObjectRef> Content = storeRaw(Bytes.substr(Cuts[I], End - Cuts[I]));
    if (!Content)
      return Content.takeError();
    RefList Atom;
    Atom.add(*Content);
    Expected<cas::ObjectRef> Ref = store(BlockKind::Atom, Atom);
    if (!Ref)
      return Ref.takeError();
    L.add(*Ref);
  }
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

Expected<cas::ObjectRef> Ingester::buildRelocations(std::string_view Bytes, uint32_t Section) {
  if (!transforms())
    return store(BlockKind::Relocations, Bytes);
  // The fixups of the section were made with these hints: they must come
  // back with the entries.
  const std::vector<uint64_t> &Want = Hints[Section];
  std::string Coded = machocodec::encodeRelocations(Bytes, Want), Back;
  std::vector<uint64_t> BackHints;
  if (Error E = machocodec::decodeRelocations(Coded, Back, BackHints))
    return createStringError("relocations do not code: " + toString(std::move(E)));
  BackHints.resize(std::max(BackHints.size(), Want.size()), 0);
  std::vector<uint64_t> Padded(Want);
  Padded.resize(BackHints.size(), 0);
  if (Back != Bytes || BackHints != Padded)
    return createStringError("relocations do not code");
  return store(BlockKind::RelocationsCoded, Coded);
}

Expected<cas::ObjectRef> Ingester::buildSymbols(std::string_view Bytes) {
  std::optional<cas::ObjectRef> Entries;
  if (transforms()) {
    std::string Coded = machocodec::encodeSymbols(F, Atoms), Back;
    if (Error E = machocodec::decodeSymbols(Coded, F, Atoms, Back))
      consumeError(std::move(E));
    else if (Back == Bytes) {
      Expected<cas::ObjectRef> Ref = store(BlockKind::SymbolEntriesCoded, Coded);
      if (!Ref)
        return Ref.takeError();
      Entries = *Ref;
    }
  }
  if (!Entries) {
    Expected<cas::ObjectRef> Ref = store(BlockKind::SymbolEntries, Bytes);
    if (!Ref)
      return Ref.takeError();
    Entries = *Ref;
  }
  RefList L;
  L.add(*Entries);
  return store(BlockKind::SymbolTable, L);
}

Expected<cas::ObjectRef> Ingester::buildGap(std::string_view Gap, bool Verbatim) {
  if (!Verbatim && Gap.find_first_not_of('\0') == std::string_view::npos) {
    std::string Len;
    encodeVBR8(static_cast<uint32_t>(Gap.size()), Len);
    return store(BlockKind::Padding, Len);
  }
  return storeRaw(Gap);
}

Expected<std::optional<cas::ObjectRef>> Ingester::buildLoadCommands() {
  uint8_t Flags = Normalized ? machocodec::NormalizedContents : 0;
  std::optional<machocodec::SplitLoadCommands> S = machocodec::splitLoadCommands(F, Flags);
  if (!S)
    return std::nullopt;
  std::vector<std::string_view> Templates(S->Templates.begin(), S->Templates.end());
  std::string Back;
  uint8_t BackFlags;
  uint64_t End = macho::HeaderSize + static_cast<uint64_t>(F.SizeOfCmds);
  if (Error E = machocodec::mergeLoadCommands(S->Distinct, Templates, End, Back, BackFlags)) {
    consumeError(std::move(E));
    return std::nullopt;
  }
  if (Back != F.Bytes.substr(macho::HeaderSize, F.SizeOfCmds))
    return std::nullopt;
  std::vector<cas::ObjectRef> Refs;
  Expected<cas::ObjectRef> Distinct = store(BlockKind::LoadCommandDistinct, S->Distinct);
  if (!Distinct)
    return Distinct.takeError();
  Refs.push_back(*Distinct);
  for (const std::string &T : S->Templates) {
    Expected<cas::ObjectRef> Ref = store(BlockKind::LoadCommand, T);
    if (!Ref)
      return Ref.takeError();
    Refs.push_back(*Ref);
  }
  Expected<cas::ObjectRef> Ref = store(BlockKind::LoadCommands, "", Refs);
  if (!Ref)
    return Ref.takeError();
  return std::optional<cas::ObjectRef>(*Ref);
}

Expected<cas::ObjectRef> Ingester::buildRange(const macho::FileRange &R) {
  std::string_view Bytes = F.Bytes.substr(R.Begin, R.End - R.Begin);
  switch (R.Kind) {
  case macho::FileRange::LoadCommand:
    return store(BlockKind::LoadCommand, Bytes);
  case macho::FileRange::SectionContents:
    return buildSection(F.Sections[R.Index], R.Index);
  case macho::FileRange::Relocations:
    return buildRelocations(Bytes, R.Index);
  case macho::FileRange::SymbolEntries:
    return buildSymbols(Bytes);
  case macho::FileRange::StringTable:
    return buildStringTable(Bytes);
  case macho::FileRange::Other:
    break;
  }
  return storeRaw(Bytes);
}

void Ingester::prepare() {
  RawCache.clear();
  Image.clear();
  Normalized = false;
  Atoms.assign(F.Sections.size(), {});
  Hints.assign(F.Sections.size(), {});
  Entries.clear();
  // Atoms follow the contents as they are in the file; the fixups below
  // only touch relocated fields.
  for (size_t I = 0; I < F.Sections.size(); ++I) {
    const macho::Section &S = F.Sections[I];
    if (S.isZeroFill() || S.isDebug() || S.Size == 0)
      continue;
    Atoms[I] = atomCuts(S, F.Bytes.substr(S.Offset, S.Size));
  }
  if (transforms()) {
    Image.assign(F.Bytes);
    Normalized = fixups::transformFixups(Image, F, Atoms, Hints, true) > 0;
  }
  for (const macho::Symbol &Sym : F.Symbols)
    if (!(Sym.Type & macho::N_STAB) && (Sym.Type & macho::N_TYPE) == macho::N_SECT &&
        Sym.Sect >= 1 && Sym.Sect <= F.Sections.size() && !F.Sections[Sym.Sect - 1].isDebug())
      Entries.push_back(Sym.Value);
  std::sort(Entries.begin(), Entries.end());
  Entries.erase(std::unique(Entries.begin(), Entries.end()), Entries.end());
}

Expected<cas::ObjectRef> Ingester::buildBody() {
  RefList Body;
  uint64_t Pos = macho::HeaderSize;
  bool Verbatim = Mode == Split::Verbatim;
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
    bool CommandsDone = false;
    for (const macho::FileRange &R : F.Ranges) {
      if (R.Kind == macho::FileRange::LoadCommand && transforms()) {
        // All load commands are one block with their distinct data.
        if (CommandsDone)
          continue;
        Expected<std::optional<cas::ObjectRef>> Cmds = buildLoadCommands();
        if (!Cmds)
          return Cmds.takeError();
        if (!*Cmds)
          return createStringError("the load commands do not split");
        CommandsDone = true;
        Body.add(**Cmds);
        Pos = macho::HeaderSize + static_cast<uint64_t>(F.SizeOfCmds);
        continue;
      }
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
  Expected<cas::ObjectRef> Header = store(BlockKind::Header, F.Bytes.substr(0, macho::HeaderSize));
  if (!Header)
    return Header.takeError();
  std::string TripleText = F.getTriple();
  std::string RootPayload;
  encodeVBR8(static_cast<uint32_t>(TripleText.size()), RootPayload);
  RootPayload.append(TripleText);

  for (Split M : {Split::Full, Split::FullChecked, Split::Plain, Split::Verbatim}) {
    Mode = M;
    prepare();
    // The abbreviation section comes first: units refer to it.
    AbbrevBytes.reset();
    AbbrevRef.reset();
    AbbrevTables.clear();
    for (const macho::Section &S : F.Sections) {
      if (S.isDebug() && !S.isZeroFill() && S.SectName == "__debug_abbrev" && S.Size > 0 &&
          !AbbrevRef && Mode != Split::Verbatim) {
        AbbrevBytes = std::string_view(transforms() ? std::string_view(Image) : F.Bytes)
                          .substr(S.Offset, S.Size);
        Expected<cas::ObjectRef> Ref = buildAbbrevs(*AbbrevBytes);
        if (!Ref)
          return Ref.takeError();
        AbbrevRef = *Ref;
      }
    }
    Expected<cas::ObjectRef> Body = buildBody();
    if (!Body) {
      // A store failure is final; a split that cannot be made tries the next.
      Error E = Body.takeError();
      if (E.getPayload()->message().rfind(std::string(Name) + ": ", 0) == 0)
        return E;
      consumeError(std::move(E));
      continue;
    }
    // The whole file must come back before the root is stored.
    Expected<MCObjectProxy> HeaderBlock = MCObjectProxy::get(Schema, CAS.getProxy(*Header));
    if (!HeaderBlock)
      return HeaderBlock.takeError();
    Expected<MCObjectProxy> BodyBlock = MCObjectProxy::get(Schema, CAS.getProxy(*Body));
    if (!BodyBlock)
      return BodyBlock.takeError();
    MCCASReader Reader(nulls(), Triple(TripleText), Schema);
    thread_local std::string Rebuilt;
    Rebuilt.clear();
    Rebuilt.reserve(F.Bytes.size());
    if (Error E = Reader.materializeFile(*HeaderBlock, *BodyBlock, Rebuilt)) {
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
      return wrapError(std::string(Name) + ": cannot load the stored root", Proxy.takeError());
    return Proxy;
  }
  return createStringError(std::string(Name) +
                           ": the stored blocks do not rebuild the file; nothing was stored");
}

thread_local std::string Ingester::ImageBuffer;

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
