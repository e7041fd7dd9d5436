/*
 * Turns the DWARF sections of one object into stored blocks, each codec's split being tried first
 * and the plain bytes kept when it fails or does not rebuild them. An attempt starts with reset,
 * then the settings and function entries, then the abbreviation and string sections, because units
 * refer to those blocks and are split with their contents. buildSection then takes the sections by
 * name and hands each to the builder for its kind. Units leave behind what they know of location
 * lists, so debug_info has to come before debug_loc or debug_loclists for the lists to profit from
 * it. A codec's refusal is consumed and answered with a fallback, while a failed store goes back
 * to the caller.
 */
#include "DebugSectionBuilder.h"

#include "AddressTables.h"
#include "SchemaCaches.h"
#include "UnitDecoder.h"
#include "vorn/mccas/MCCASReader.h"
#include "vorn/mccas/MCObjectProxy.h"

namespace vorn::mccasformats::v1 {

using namespace dwarfcodec;

namespace {
/// A piece of range lists holds at least this many bytes (but the last).
constexpr size_t MinRangeListPiece = 256;
} // namespace

// Options return to their defaults here along with the data, so the setters and functionEntries()
// have to be used after this call, not before it. The abbreviation tables must go too: they are
// keyed by offset alone and would otherwise answer for the previous section.
void DebugSectionBuilder::reset(uint64_t NewSalt) {
  Salt = NewSalt;
  Entries.clear();
  LocationViews.clear();
  AbbrevBytes.reset();
  AbbrevRef.reset();
  AbbrevTables.clear();
  Str.reset();
  LineStr.reset();
  StrZero = false;
  Unwrap = false;
  LocCutMask = 15;
  AbbrevCutMask = 7;
  StringRunBits = BlockBuilder::DefaultRunBits;
  NameFar = true;
}

// At most one prefix is removed, and a name with neither is returned unchanged. The result is a
// view into the argument, so it lives no longer than the name passed in.
std::string_view DebugSectionBuilder::dwarfName(std::string_view SectionName) {
  if (SectionName.substr(0, 2) == "__")
    return SectionName.substr(2);
  if (SectionName.substr(0, 1) == ".")
    return SectionName.substr(1);
  return SectionName;
}

Error DebugSectionBuilder::setAbbrevSection(std::string_view Bytes) {
  // Only a view is kept, and abbrevTable compares and parses it while units are built, so the
  // caller's bytes have to stay alive and unchanged until the next reset.
  AbbrevBytes = Bytes;
  Expected<cas::ObjectRef> Ref = buildAbbrevs(Bytes);
  if (!Ref)
    return Ref.takeError();
  AbbrevRef = *Ref;
  return Error::success();
}

Error DebugSectionBuilder::setStringSection(std::string_view DwarfName, std::string_view Bytes) {
  // Any name other than "debug_str" lands in the line string slot. The slot is emptied first, so
  // each early return below leaves it empty; units then keep plain offsets into that section, and
  // buildContent lists its strings without an index.
  std::optional<StoredStrings> &Slot = DwarfName == "debug_str" ? Str : LineStr;
  Slot.reset();
  // Offsets into a small section take fewer bytes than a name, and the
  // distinct data of the units that use it is one piece anyway.
  if (Bytes.size() < MinStringsCodedByContent)
    return Error::success();
  // The index names the strings by the digests of the blocks they are
  // stored as, and goes to the readers through the schema.
  auto Index = std::make_shared<StringIndex>();
  Expected<cas::ObjectRef> Ref = buildStrings(
      DwarfName == "debug_str" ? BlockKind::DebugString : BlockKind::DebugLineString, Bytes,
      Index.get());
  if (!Ref)
    return Ref.takeError();
  Index->finish();
  // A list that does not give back the section is no error: the slot just stays empty. The index
  // is shared only after this check, and before any unit is built, since checking a unit reads it
  // back through the schema.
  if (!Blocks.rebuildsTo(*Ref, Bytes))
    return Error::success();
  Blocks.getSchema().getCaches().addStrings(*Ref, Index);
  Slot = StoredStrings{*Ref, std::move(Index)};
  return Error::success();
}

// Looks in this builder's own map first, then in the caches shared through the schema, and parses
// only when both miss. A null result means that units with this offset are stored verbatim.
std::shared_ptr<const diecodec::AbbrevTable> DebugSectionBuilder::abbrevTable(uint64_t Offset) {
  auto It = AbbrevTables.find(Offset);
  if (It != AbbrevTables.end())
    return It->second;
  MCSchema::Caches &C = Blocks.getSchema().getCaches();
  bool Found;
  std::shared_ptr<const diecodec::AbbrevTable> T = C.findAbbrevs(*AbbrevRef, Offset, Found);
  if (!Found) {
    // Readers take the set from the block: it must be the set read here.
    Expected<MCObjectProxy> Block = MCObjectProxy::get(Blocks.getSchema(), Blocks.getSchema().getCAS().getProxy(*AbbrevRef));
    std::string Rebuilt;
    if (Block) {
      MCCASReader Reader(nulls(), Triple(), Blocks.getSchema());
      if (Error E = Reader.materialize(*Block, Rebuilt))
        consumeError(std::move(E));
    } else {
      consumeError(Block.takeError());
    }
    // A block that could not be read leaves Rebuilt different from the section, so a read failure
    // and a wrong split end the same way, with no table.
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
  // A null table is remembered too, so that further units with the same offset do not repeat the
  // rebuild. The shared cache above receives only tables that parsed.
  AbbrevTables.emplace(Offset, T);
  return T;
}

// The fallback for a codec that gives up: the bytes go into one raw block, and a block of kind K
// refers to it, so the parent still finds the kind it expects. Asking for DebugData itself gives
// the raw block without a wrapper.
Expected<cas::ObjectRef> DebugSectionBuilder::wrapDebugData(BlockKind K, std::string_view Bytes) {
  Expected<cas::ObjectRef> Raw = Blocks.store(BlockKind::DebugData, Bytes);
  if (!Raw || K == BlockKind::DebugData)
    return Raw;
  RefList L;
  L.add(*Raw);
  return Blocks.store(K, L);
}

Expected<cas::ObjectRef> DebugSectionBuilder::section(const RefList &L, bool Single) {
  // Both the reference count and the one-byte payload are tested, so a list of several line
  // tables, or an empty one, still gets its section block even when unwrapping is on.
  if (Unwrap && Single && L.Refs.size() == 1 && L.Payload.size() == 1)
    return L.Refs[0];
  return Blocks.store(BlockKind::Section, L);
}

Expected<cas::ObjectRef> DebugSectionBuilder::buildStrings(BlockKind K, std::string_view Bytes,
                                                           StringIndex *Index) {
  // Listed in runs that follow the strings, so that a new string rewrites
  // its run, not the whole list; the first string stays first. A string seen
  // twice is stored twice: the schema's block cache answers the second store.
  std::vector<std::string_view> Strings;
  size_t Pos = 0;
  while (Pos < Bytes.size()) {
    size_t Nul = Bytes.find('\0', Pos);
    // Bytes with no closing NUL are not a string and are left for the tail block. For "ab\0c\0de"
    // the strings are "ab" at offset 0 and "c" at offset 3, the loop stops with Pos at 5, and "de"
    // becomes the tail.
    if (Nul == std::string_view::npos)
      break;
    Strings.push_back(Bytes.substr(Pos, Nul - Pos));
    Pos = Nul + 1;
  }
  std::vector<cas::ObjectRef> Refs;
  std::vector<uint32_t> Names;
  if (Error E = Blocks.storeEach(K, Strings, Refs, Index ? &Names : nullptr))
    return E;
  std::vector<uint64_t> Hashes(Strings.size());
  coding::contentHashes(Strings.data(), Strings.size(), Hashes.data());
  std::vector<BlockBuilder::RunItem> Items;
  Items.reserve(Strings.size() + 1);
  for (size_t I = 0; I < Strings.size(); ++I)
    Items.push_back({Refs[I], Hashes[I]});
  if (Index)
    for (size_t I = 0; I < Strings.size(); ++I)
      Index->add(static_cast<uint64_t>(Strings[I].data() - Bytes.data()), Names[I]);
  if (Pos < Bytes.size()) {
    // Bytes after the last string's NUL.
    Expected<cas::ObjectRef> Tail = Blocks.store(BlockKind::DebugData, Bytes.substr(Pos));
    if (!Tail)
      return Tail.takeError();
    Items.push_back({*Tail, coding::contentHash(Bytes.substr(Pos))});
  }
  return Blocks.buildRunSection(std::move(Items), true, StringRunBits);
}

Expected<cas::ObjectRef> DebugSectionBuilder::buildAbbrevs(std::string_view Bytes) {
  // The objects of a build mostly share one abbreviation section: split and
  // check it once.
  MCSchema::Caches::Key Memo = MCSchema::Caches::blockKey({}, Bytes);
  Memo.B ^= Salt + 0x51; // checked and unchecked splits apart
  // The mask decides where declarations are cut, so the same bytes under another mask give other
  // blocks and need a key of their own.
  Memo.A ^= AbbrevCutMask;
  if (std::optional<cas::ObjectRef> Known = Blocks.getSchema().getCaches().findPart(Memo))
    return *Known;
  Expected<cas::ObjectRef> Built = buildAbbrevsUncached(Bytes);
  if (Built)
    Blocks.getSchema().getCaches().addPart(Memo, *Built);
  return Built;
}

// The order of references is the layout: the distinct block first, then the pieces in stream
// order. Empty pieces are dropped, so cuts at 0, 40 and 40 in 100 main bytes give two pieces, 0 to
// 40 and 40 to 100, and the first of them gets FirstPieceKind.
Expected<cas::ObjectRef> DebugSectionBuilder::storeSplit(const SplitCursor &Cur,
                                                         BlockKind DistinctKind,
                                                         std::string_view Distinct,
                                                         BlockKind FirstPieceKind,
                                                         BlockKind PieceKind,
                                                         BlockKind SectionKind) {
  RefList L;
  Expected<cas::ObjectRef> DistinctRef = Blocks.store(DistinctKind, Distinct);
  if (!DistinctRef)
    return DistinctRef.takeError();
  L.add(*DistinctRef);
  bool First = true;
  for (std::string_view Piece : Cur.pieces(false)) {
    Expected<cas::ObjectRef> Ref = Blocks.store(First ? FirstPieceKind : PieceKind, Piece);
    if (!Ref)
      return Ref.takeError();
    L.add(*Ref);
    First = false;
  }
  return Blocks.store(SectionKind, L);
}

Expected<cas::ObjectRef> DebugSectionBuilder::buildAbbrevsUncached(std::string_view Bytes) {
  SplitCursor Cur(Bytes);
  if (Error E = codeAbbrevSection(Cur, AbbrevCutMask)) {
    consumeError(std::move(E));
    return wrapDebugData(BlockKind::DebugAbbrevSection, Bytes);
  }
  Expected<cas::ObjectRef> Ref =
      storeSplit(Cur, BlockKind::DebugAbbrevDistinct, Cur.DistinctBytes, BlockKind::DebugAbbrev,
                 BlockKind::DebugAbbrev, BlockKind::DebugAbbrevSection);
  // A store error is returned as it is; only a split that was stored but does not rebuild the
  // bytes falls through to the whole copy.
  if (!Ref || Blocks.rebuildsTo(*Ref, Bytes))
    return Ref;
  return wrapDebugData(BlockKind::DebugAbbrevSection, Bytes);
}

Expected<cas::ObjectRef> DebugSectionBuilder::buildLineTable(std::string_view Table) {
  SplitCursor Cur(Table);
  // The cuts depend on Entries, so the function entries have to be filled in before the line
  // section is built.
  if (Error E = codeLineTable(Cur, &Entries)) {
    consumeError(std::move(E));
    return wrapDebugData(BlockKind::DebugLineSection, Table);
  }
  Expected<cas::ObjectRef> Ref =
      storeSplit(Cur, BlockKind::DebugLineDistinct, Cur.DistinctBytes, BlockKind::DebugLineHeader,
                 BlockKind::DebugLineSequence, BlockKind::DebugLineSection);
  if (!Ref || Blocks.rebuildsTo(*Ref, Table))
    return Ref;
  return wrapDebugData(BlockKind::DebugLineSection, Table);
}

Expected<cas::ObjectRef> DebugSectionBuilder::buildLocationLists(std::string_view Bytes,
                                                                 bool Version5) {
  SplitCursor Cur(Bytes);
  RefList Section;
  // Keeps the location section in one raw block under the same section kind as a split one, so the
  // result can be unwrapped in either case.
  auto Whole = [&]() -> Expected<cas::ObjectRef> {
    Expected<cas::ObjectRef> Ref = wrapDebugData(BlockKind::DebugLocSection, Bytes);
    if (!Ref)
      return Ref.takeError();
    Section.add(*Ref);
    return section(Section, true);
  };
  // LocationViews holds what buildUnit gathered from the units built so far in this attempt; it is
  // empty if no unit was split before.
  if (Error E = codeLocationLists(Cur, Version5, 8, &LocationViews, LocCutMask)) {
    consumeError(std::move(E));
    return Whole();
  }
  // The version first, for the reader to pick the codec.
  Expected<cas::ObjectRef> Ref =
      storeSplit(Cur, BlockKind::DebugLocDistinct,
                 std::string(1, Version5 ? '\5' : '\4') + Cur.DistinctBytes, BlockKind::DebugLoc,
                 BlockKind::DebugLoc, BlockKind::DebugLocSection);
  if (!Ref)
    return Ref.takeError();
  if (!Blocks.rebuildsTo(*Ref, Bytes))
    return Whole();
  Section.add(*Ref);
  return section(Section, true);
}

Expected<cas::ObjectRef> DebugSectionBuilder::buildLineTables(std::string_view Bytes) {
  RefList L;
  size_t Pos = 0;
  while (Pos < Bytes.size()) {
    std::string_view Rest = Bytes.substr(Pos);
    // The size counts the length field as well as what it measures: a 32-bit length of 46 gives a
    // table of 50 bytes. It is therefore never zero and the loop moves on. A length that cannot be
    // read or runs past the end makes all remaining bytes one raw table, which ends the loop.
    std::optional<uint64_t> Size = unitSize(Rest);
    Expected<cas::ObjectRef> Ref = Size ? buildLineTable(Rest.substr(0, *Size))
                                        : wrapDebugData(BlockKind::DebugLineSection, Rest);
    if (!Ref)
      return Ref.takeError();
    L.add(*Ref);
    Pos += Size ? *Size : Rest.size();
  }
  return section(L, true);
}

// Splits one unit into a tree of DIE blocks, a stream of distinct values and a stream of
// addresses, and ties them together with a top-level block. Without a usable abbreviation table,
// or when the split fails or does not rebuild, the unit becomes a single raw block, so one odd
// unit does not affect its neighbours.
Expected<cas::ObjectRef> DebugSectionBuilder::buildUnit(std::string_view Unit,
                                                        const dwarf::DWARFUnitHeader &U) {
  auto Verbatim = [&] { return Blocks.store(BlockKind::DebugData, Unit); };
  if (!AbbrevBytes)
    return Verbatim();
  std::shared_ptr<const diecodec::AbbrevTable> Table = abbrevTable(U.getAbbrOffset());
  if (!Table)
    return Verbatim();
  diecodec::UnitStrings Strings;
  if (Str)
    Strings.Str = Str->Index.get();
  if (LineStr)
    Strings.LineStr = LineStr->Index.get();
  // Coding by content wins over the zero form: once the string section has an index, its offsets
  // are coded through that and are not assumed to be 0.
  Strings.StrZero = StrZero && !Str;
  Expected<diecodec::SplitUnit> Split = diecodec::splitUnit(Unit, U, *Table, Strings, NameFar);
  // The zero form is refused for a unit with a string field that is not 0, so the split is tried
  // once more without it. The flag has to be cleared in Strings, because the flags byte written
  // below is taken from there.
  if (!Split && Strings.StrZero) {
    consumeError(Split.takeError());
    Strings.StrZero = false;
    Split = diecodec::splitUnit(Unit, U, *Table, Strings, NameFar);
  }
  if (!Split) {
    consumeError(Split.takeError());
    return Verbatim();
  }
  for (const auto &[Views, List] : Split->LocationViews)
    LocationViews.emplace(Views, List);
  // Children are stored before the blocks that refer to them. A long list of
  // child blocks is listed in content-cut runs, so that a changed child
  // rewrites its run and not the whole list; a block's hash covers its
  // children's.
  size_t N = Split->Blocks.size();
  // These are placeholders. The loop below runs from the last block to the first, so a child must
  // have a higher index than its parent, or the parent would be stored with a placeholder
  // reference.
  std::vector<cas::ObjectRef> Refs(N, cas::ObjectRef::fromInternal(0));
  std::vector<uint64_t> Hashes(N);
  std::vector<BlockBuilder::RunItem> Children;
  std::vector<cas::ObjectRef> ChildRefs;
  // The content hashes of the blocks without children are of their
  // payloads, made four at a time (those of the others are replaced below).
  std::vector<std::string_view> Payloads(N);
  for (size_t I = 0; I < N; ++I)
    Payloads[I] = Split->payload(Split->Blocks[I]);
  coding::contentHashes(Payloads.data(), N, Hashes.data());
  // Blocks without children (most) have their cache lookups started this
  // many blocks ahead, so that the lookups' memory waits overlap.
  constexpr size_t Ahead = 16;
  std::vector<MCSchema::BlockKey> LeafKeys(N);
  auto PrepareLeaf = [&](size_t I) {
    if (Split->Blocks[I].Children.empty())
      LeafKeys[I] = Blocks.prepare(BlockKind::DIEData, Payloads[I]);
  };
  // Primes the last Ahead blocks; the main loop then prepares the one 16 places below its own.
  // With 20 blocks, 4 to 19 are prepared here, and steps 19 to 16 prepare 3 to 0, so each leaf has
  // its key before it is stored.
  for (size_t I = N > Ahead ? N - Ahead : 0; I < N; ++I)
    PrepareLeaf(I);
  for (size_t I = N; I-- > 0;) {
    if (I >= Ahead)
      PrepareLeaf(I - Ahead);
    const diecodec::PendingDIEBlock &B = Split->Blocks[I];
    std::string_view Payload = Payloads[I];
    if (B.Children.empty()) {
      Expected<cas::ObjectRef> Ref = Blocks.store(BlockKind::DIEData, Payload, {}, LeafKeys[I]);
      if (!Ref)
        return Ref.takeError();
      Refs[I] = *Ref;
      continue;
    }
    Children.clear();
    std::string HashInput(Payload);
    for (size_t C : B.Children) {
      Children.push_back({Refs[C], Hashes[C]});
      // The hash is fed with the direct children before groupRuns replaces the list by runs, so it
      // depends on the contents below and not on how the list happens to be grouped.
      coding::putLE(Hashes[C], 8, HashInput);
    }
    if (Error E = Blocks.groupRuns(Children))
      return E;
    ChildRefs.clear();
    for (const BlockBuilder::RunItem &C : Children)
      ChildRefs.push_back(C.Ref);
    Expected<cas::ObjectRef> Ref = Blocks.store(BlockKind::DIEData, Payload, ChildRefs);
    if (!Ref)
      return Ref.takeError();
    Refs[I] = *Ref;
    // Replaces the payload-only hash made earlier. Parents have lower indexes and are reached
    // later, so they see this value, and a change deep in the tree moves the hashes of all blocks
    // above it.
    Hashes[I] = coding::contentHash(HashInput);
  }
  // The streams in pieces that follow the blocks: a change in one block
  // rewrites the pieces that hold its values.
  std::vector<size_t> DistinctStarts, AddressStarts;
  for (const diecodec::PendingDIEBlock &B : Split->Blocks) {
    DistinctStarts.push_back(B.DistinctStart);
    AddressStarts.push_back(B.AddressStart);
  }
  Expected<cas::ObjectRef> Distinct = Blocks.buildStreamPieces(
      BlockKind::DIEDistinct, Split->Distinct, DistinctStarts, MinUnitStreamPiece);
  if (!Distinct)
    return Distinct.takeError();
  Expected<cas::ObjectRef> Addresses = Blocks.buildStreamPieces(
      BlockKind::DIEAddressData, Split->Addresses, AddressStarts, MinUnitStreamPiece);
  if (!Addresses)
    return Addresses.takeError();
  std::string Payload;
  // The header's size precedes its bytes so that a reader can find the flags byte after them. A
  // 12-byte header gives the byte 12, the header and one flags byte, 14 bytes in all.
  encodeVBR8(U.getSize(), Payload);
  Payload.append(Unit.substr(0, U.getSize()));
  uint8_t StringFlags = (Str ? UnitStringsCoded : 0) | (LineStr ? UnitLineStringsCoded : 0) |
                        (Strings.StrZero ? UnitStringsZero : 0);
  Payload.push_back(static_cast<char>(StringFlags));
  // The first four references have fixed places, the last of them being the root DIE block. The
  // string sections follow only if present, so the flags byte is needed to tell them apart: with
  // line strings alone, the fifth reference is theirs.
  std::vector<cas::ObjectRef> TopRefs = {*Distinct, *Addresses, *AbbrevRef, Refs[0]};
  if (Str)
    TopRefs.push_back(Str->Ref);
  if (LineStr)
    TopRefs.push_back(LineStr->Ref);
  Expected<cas::ObjectRef> Ref = Blocks.store(BlockKind::DIETopLevel, Payload, TopRefs);
  if (!Ref || Blocks.rebuildsTo(*Ref, Unit))
    return Ref;
  return Verbatim();
}

Expected<cas::ObjectRef> DebugSectionBuilder::buildInfo(std::string_view Bytes) {
  std::vector<cas::ObjectRef> Units;
  size_t Pos = 0;
  while (Pos < Bytes.size()) {
    std::string_view Rest = Bytes.substr(Pos);
    Expected<dwarf::DWARFUnitHeader> U = parseUnitHeader(Rest);
    // An unreadable header, a unit running past the end, or more than UINT32_MAX bytes left puts
    // everything from here on into one raw block. The units already stored are kept, and no later
    // unit is looked for, since its start would be unknown.
    if (!U || U->getTotalSize() > Rest.size() || Rest.size() > UINT32_MAX) {
      if (!U)
        consumeError(U.takeError());
      Expected<cas::ObjectRef> Tail = Blocks.store(BlockKind::DebugData, Rest);
      if (!Tail)
        return Tail.takeError();
      Units.push_back(*Tail);
      break;
    }
    Expected<cas::ObjectRef> Ref = buildUnit(Rest.substr(0, U->getTotalSize()), *U);
    if (!Ref)
      return Ref.takeError();
    Units.push_back(*Ref);
    Pos += U->getTotalSize();
  }
  Expected<cas::ObjectRef> Info = Blocks.store(BlockKind::DebugInfoSection, "", Units);
  if (!Info)
    return Info.takeError();
  RefList L;
  L.add(*Info);
  return section(L, true);
}

Expected<cas::ObjectRef> DebugSectionBuilder::buildAddressTable(std::string_view DwarfName,
                                                                std::string_view Bytes) {
  std::optional<addrtables::TableKind> K = addrtables::tableKindOf("__" + std::string(DwarfName));
  std::optional<std::string> Coded;
  std::vector<size_t> ListEnds;
  if (K)
    Coded = addrtables::encodeAddressTable(*K, Bytes, 8, &ListEnds);
  std::string Back;
  // The coding is used only if decoding gives exactly the input back; a table that merely decodes
  // without error is not enough.
  if (Coded) {
    if (Error E = addrtables::decodeAddressTable(*Coded, Back)) {
      consumeError(std::move(E));
      Coded.reset();
    }
  }
  RefList L;
  auto StoreCoded = [&]() -> Expected<cas::ObjectRef> {
    if (ListEnds.empty())
      return Blocks.store(BlockKind::DebugAddressTable, *Coded);
    // The coded lists in pieces cut after list ends where their contents
    // say: a changed list rewrites its piece.
    constexpr size_t Head = 2; // kind, address size
    std::string_view Stream = std::string_view(*Coded).substr(Head);
    std::vector<size_t> Starts{0};
    // List ends count from the start of the coded bytes, the starts from after the head. For 30
    // coded bytes with ends 10, 22 and 30, the stream has 28 bytes and the starts are 0, 8 and 20;
    // the last end would start an empty piece and is dropped.
    for (size_t End : ListEnds)
      if (End - Head > Starts.back() && End - Head < Stream.size())
        Starts.push_back(End - Head);
    Expected<cas::ObjectRef> Pieces =
        Blocks.buildStreamPieces(BlockKind::Data, Stream, Starts, MinRangeListPiece);
    if (!Pieces)
      return Pieces.takeError();
    cas::ObjectRef Refs[] = {*Pieces};
    return Blocks.store(BlockKind::DebugAddressTable, std::string_view(*Coded).substr(0, Head),
                        Refs);
  };
  Expected<cas::ObjectRef> Ref = Coded && Back == Bytes
                                     ? StoreCoded()
                                     : Blocks.store(BlockKind::DebugData, Bytes);
  if (!Ref)
    return Ref.takeError();
  L.add(*Ref);
  // Only a coded table may stand for the section by itself. A raw block does not say what section
  // it is, so it keeps the section block around it.
  return section(L, Coded && Back == Bytes);
}

Expected<cas::ObjectRef> DebugSectionBuilder::buildContent(std::string_view N,
                                                           std::string_view Bytes) {
  // Stored string sections are returned directly, not through section(), so unwrapping does not
  // touch them. Bytes is not looked at here; buildSection compares it with the result.
  if (N == "debug_str" && Str)
    return Str->Ref;
  if (N == "debug_line_str" && LineStr)
    return LineStr->Ref;
  if (N == "debug_str")
    return buildStrings(BlockKind::DebugString, Bytes);
  if (N == "debug_line_str")
    return buildStrings(BlockKind::DebugLineString, Bytes);
  // Without a stored abbreviation section this test fails, and the bytes take the raw path at the
  // end, like a section of unknown name.
  if (N == "debug_abbrev" && AbbrevRef) {
    RefList L;
    L.add(*AbbrevRef);
    return section(L, true);
  }
  if (N == "debug_line")
    return buildLineTables(Bytes);
  if (N == "debug_info")
    return buildInfo(Bytes);
  if (N == "debug_aranges" || N == "debug_rnglists" || N == "debug_ranges")
    return buildAddressTable(N, Bytes);
  if (N == "debug_loclists" || N == "debug_loc")
    return buildLocationLists(Bytes, N == "debug_loclists");
  RefList L;
  Expected<cas::ObjectRef> Raw = Blocks.store(BlockKind::DebugData, Bytes);
  if (!Raw)
    return Raw.takeError();
  L.add(*Raw);
  return Blocks.store(BlockKind::Section, L);
}

Expected<cas::ObjectRef> DebugSectionBuilder::buildSection(std::string_view DwarfName,
                                                           std::string_view Bytes) {
  Expected<cas::ObjectRef> Ref = buildContent(DwarfName, Bytes);
  // The last check covers the whole section, whichever builder made it, including parts joined
  // from several units or tables. On a mismatch the section is stored raw inside a section block,
  // even when unwrapping is on.
  if (!Ref || Blocks.rebuildsTo(*Ref, Bytes))
    return Ref;
  RefList L;
  Expected<cas::ObjectRef> Raw = Blocks.store(BlockKind::DebugData, Bytes);
  if (!Raw)
    return Raw.takeError();
  L.add(*Raw);
  return Blocks.store(BlockKind::Section, L);
}

} // namespace vorn::mccasformats::v1
