/*
 * Rebuilds debug-info units from their stored blocks, reports a unit's contents to callbacks, and
 * extracts the debug sections of a rebuilt object. A unit block's payload holds the unit header
 * and flags for how string offsets are coded; its references lead to the distinct and address
 * streams, the abbreviations, the root DIE block and up to two string sections. decodeUnit checks
 * these, joins the streams, takes string indices from the schema's caches and has decodeDIEs
 * append the DIEs after the header. visitDebugInfo runs that decode with a visitor, building
 * abbreviation tables from an entry list its caller can keep for further units.
 */
#include "vorn/mccas/DebugBlocks.h"

#include "ElfCodec.h"
#include "ElfFieldSites.h"
#include "ElfReader.h"
#include "MachOReader.h"
#include "UnitDecoder.h"
#include "vorn/mccas/MCSchema.h"
#include "vorn/mccas/VBR8.h"
#include "SchemaCaches.h"
#include "vorn/support/Hex.h"

#include <map>

namespace vorn::mccasformats::v1 {

using namespace dwarfcodec;

namespace {

struct TopLevelPayload {
  // A view into the unit block's payload, not a copy, so it must not outlive the payload's
  // storage.
  std::string_view Header;
  uint8_t StringFlags = 0;
};

// The payload is a VBR8 length, that many header bytes, then one byte of flags. Nothing may follow
// the flags, so the last byte of the payload can be read as the flags once the size check has
// passed.
Expected<TopLevelPayload> readTopLevel(const MCObjectProxy &Top) {
  std::string_view P = Top.getPayload();
  size_t Pos = 0;
  std::optional<uint32_t> HeaderLen = decodeVBR8(P, Pos);
  if (!HeaderLen)
    return Top.makeError("vbr8 missing bytes in the header length");
  // The sum is done in 64 bits, so a length near the 32-bit limit cannot wrap to a small number
  // and pass. A header of 11 bytes needs exactly 12 bytes left after the length.
  if (P.size() - Pos != uint64_t(*HeaderLen) + 1)
    return Top.makeError("header of " + std::to_string(*HeaderLen) + " bytes and a flags byte " +
                         "but the payload holds " + std::to_string(P.size() - Pos));
  TopLevelPayload T{P.substr(Pos, *HeaderLen), static_cast<uint8_t>(P.back())};
  // The flags decide how many references the unit has and how its string offsets are read, so a
  // bit not known here is an error rather than ignored.
  if (T.StringFlags & ~(UnitStringsCoded | UnitLineStringsCoded | UnitStringsZero))
    return Top.makeError("unknown flags " + hexNumber(T.StringFlags));
  // The two exclude each other: coded offsets take their values from the distinct stream, while
  // zero offsets have nothing there, so a decoder could not tell which to follow.
  if ((T.StringFlags & UnitStringsCoded) && (T.StringFlags & UnitStringsZero))
    return Top.makeError("flags " + hexNumber(T.StringFlags) +
                         " code string offsets both by content and as zero");
  return T;
}

/// One of a unit's streams: the payload of a piece of kind K, or the
/// payloads of the pieces an "mc:atom" lists (runs of them), in order.
Error gatherStream(const MCObjectProxy &B, BlockKind K, unsigned RunDepth,
                   std::string_view &Whole, std::string &Joined) {
  // A stream stored as a single piece is viewed in place, without a copy; Joined stays empty.
  // Either way the caller must keep both the block and Joined alive while it uses Whole.
  if (B.getKind() == K && RunDepth == 0) {
    if (B.getNumReferences() != 0)
      return B.makeError("a piece of a unit's data has references");
    Whole = B.getPayload();
    return Error::success();
  }
  if (B.getKind() == K) {
    if (B.getNumReferences() != 0)
      return B.makeError("a piece of a unit's data has references");
    Joined.append(B.getPayload());
    return Error::success();
  }
  // Runs may nest at depths 0 to MaxAtomRunDepth; the limit bounds the recursion on a damaged
  // store.
  if (B.getKind() != BlockKind::Atom || RunDepth > MaxAtomRunDepth)
    return B.makeError("is not a piece of a unit's " + std::string(getKindName(K)) +
                       " or a run of them within " + std::to_string(MaxAtomRunDepth) +
                       " levels");
  Expected<std::vector<MCObjectProxy>> Items = loadPayloadChildren(B);
  if (!Items)
    return Items.takeError();
  for (const MCObjectProxy &C : *Items)
    if (Error E = gatherStream(C, K, RunDepth + 1, Whole, Joined))
      return E;
  // Whole is set by the outermost call, after the last append, because Joined may move its buffer
  // while it grows.
  if (RunDepth == 0)
    Whole = Joined;
  return Error::success();
}

/// Adds the strings below B (a string section, its runs, its strings) to
/// Index, Offset being where B starts in the section.
Error indexStrings(const MCObjectProxy &B, unsigned RunDepth, uint64_t &Offset,
                   StringIndex &Index) {
  switch (B.getKind()) {
  case BlockKind::DebugString: case BlockKind::DebugLineString:
    Index.add(Offset, digestStringName(B.getID().getHash()));
    // The payload leaves out the string's NUL, which still takes a byte in the section. For the
    // strings "ab" and "c" the offsets added are 0 and 3, and Offset ends at 5.
    Offset += B.getPayload().size() + 1;
    return Error::success();
  case BlockKind::DebugData: // bytes after the last NUL
    Offset += B.getPayload().size();
    return Error::success();
  case BlockKind::Section: case BlockKind::Atom:
    // The section itself takes depth 0, so its runs start at 1; the extra 1 allows as many levels
    // of runs as gatherStream does. A block nested deeper falls through to the same error as a
    // block of a foreign kind.
    if (RunDepth <= MaxAtomRunDepth + 1)
      break;
    [[fallthrough]];
  default:
    return B.makeError("is not part of a string section");
  }
  Expected<std::vector<MCObjectProxy>> Items = loadPayloadChildren(B);
  if (!Items)
    return Items.takeError();
  for (const MCObjectProxy &C : *Items)
    if (Error E = indexStrings(C, RunDepth + 1, Offset, Index))
      return E;
  return Error::success();
}

/// The index of a string section block, made once per schema from its
/// string blocks (named by their digests: nothing is hashed here).
Expected<std::shared_ptr<const StringIndex>> stringIndexOf(const MCObjectProxy &Section) {
  if (Section.getKind() != BlockKind::Section)
    return Section.makeError("is not a string section");
  MCSchema::Caches &C = Section.getSchema().getCaches();
  if (std::shared_ptr<const StringIndex> Known = C.findStrings(Section.getRef()))
    return Known;
  auto Index = std::make_shared<StringIndex>();
  uint64_t Offset = 0;
  if (Error E = indexStrings(Section, 0, Offset, *Index))
    return E;
  // The index is finished before it goes into the cache, since later units share it as const. A
  // section that fails to index is not cached.
  Index->finish(/*ByOffsetToo=*/false);
  C.addStrings(Section.getRef(), Index);
  return Index;
}

} // namespace

Expected<std::string_view> topLevelHeader(const MCObjectProxy &Top) {
  Expected<TopLevelPayload> T = readTopLevel(Top);
  if (!T)
    return T.takeError();
  return T->Header;
}

// Appends one unit to Out, which may already hold others. After an error Out can be left with the
// header and part of the DIEs, so the caller must not use what was added.
Error decodeUnit(const MCObjectProxy &Top, AbbrevLookup GetAbbrevs,
                 diecodec::DIEVisitor *Visitor, std::string &Out,
                 elfcodec::InfoSiteRecorder *Sites) {
  if (Top.getKind() != BlockKind::DIETopLevel)
    return Top.makeError("is not a debug-info unit block");
  Expected<TopLevelPayload> T = readTopLevel(Top);
  if (!T)
    return T.takeError();
  std::string_view Header = T->Header;
  Expected<dwarf::DWARFUnitHeader> U = parseUnitHeader(Header);
  if (!U)
    return Top.wrapError({}, U.takeError());
  // The header is copied to Out whole and the DIEs follow directly, so extra or lacking bytes here
  // would shift each DIE offset in the unit.
  if (U->getSize() != Header.size())
    return Top.makeError("unit header of " + std::to_string(Header.size()) +
                         " bytes does not match its version (" +
                         std::to_string(U->getSize()) + " bytes)");
  bool Str = T->StringFlags & UnitStringsCoded, LineStr = T->StringFlags & UnitLineStringsCoded;
  // Each flag counts as 0 or 1: with both set the unit has TopLevelReferences + 2 references.
  // UnitStringsZero adds none, since zero offsets need no string section.
  size_t Want = TopLevelReferences + Str + LineStr;
  if (Top.getNumReferences() != Want)
    return Top.makeError("has " + std::to_string(Top.getNumReferences()) +
                         " references; this unit has its distinct data, addresses, "
                         "abbreviations, root DIE block and " +
                         std::to_string(Want - TopLevelReferences) + " string sections");
  std::vector<MCObjectProxy> Refs;
  for (size_t I = 0; I < Want; ++I) {
    Expected<MCObjectProxy> R = Top.getChild(I);
    if (!R)
      return R.takeError();
    Refs.push_back(*R);
  }
  // These two must be of one exact kind. The streams, references 0 and 1, may also be runs of
  // pieces, so gatherStream checks their kinds instead.
  for (size_t I : {2, 3}) {
    BlockKind K = I == 2 ? BlockKind::DebugAbbrevSection : BlockKind::DIEData;
    if (Refs[I].getKind() != K)
      return Top.makeError("reference " + std::to_string(I) + " is " +
                           std::string(Refs[I].getKindString()) + ", not " +
                           std::string(getKindName(K)));
  }
  std::string_view Distinct, Addresses;
  // These own the bytes of streams stored in pieces; the views above may point into them until
  // decodeDIEs returns.
  std::string DistinctJoined, AddressesJoined;
  if (Error E = gatherStream(Refs[0], BlockKind::DIEDistinct, 0, Distinct, DistinctJoined))
    return E;
  if (Error E = gatherStream(Refs[1], BlockKind::DIEAddressData, 0, Addresses, AddressesJoined))
    return E;
  // The string sections follow the unit's own references, in flag order.
  std::shared_ptr<const StringIndex> Kept[2];
  // A null slot marks a section the unit does not have. Next moves on just for filled slots, so a
  // unit with line strings alone finds that section at TopLevelReferences, not one place later.
  const StringIndex **Slots[2] = {nullptr, nullptr};
  diecodec::UnitStrings Strings;
  Strings.StrZero = T->StringFlags & UnitStringsZero;
  size_t Next = TopLevelReferences;
  if (Str)
    Slots[0] = &Strings.Str;
  if (LineStr)
    Slots[1] = &Strings.LineStr;
  for (size_t I = 0; I < 2; ++I) {
    if (!Slots[I])
      continue;
    Expected<std::shared_ptr<const StringIndex>> Index = stringIndexOf(Refs[Next++]);
    if (!Index)
      return Top.wrapError(I == 0 ? "its string section" : "its line string section",
                           Index.takeError());
    // Strings holds plain pointers, so Kept holds a share of each index until the decode is over,
    // whatever happens to the cache's own share.
    Kept[I] = std::move(*Index);
    *Slots[I] = Kept[I].get();
  }
  Expected<const diecodec::AbbrevTable *> Abbrevs = GetAbbrevs(Refs[2], U->getAbbrOffset());
  if (!Abbrevs)
    return Top.wrapError("abbreviations from " + std::string(Refs[2].getKindString()) +
                             " block " + Refs[2].getIDString(),
                         Abbrevs.takeError());
  if (Visitor)
    Visitor->header(Header);
  // Out may hold earlier units, so positions and the final size are counted from here, not from
  // the start of Out.
  size_t UnitStart = Out.size();
  if (Sites)
    Sites->unit(UnitStart, U->getFormParams(), U->getTotalSize());
  Out.append(Header);
  if (Error E = diecodec::decodeDIEs(Top, Refs[3], Distinct, Addresses, *U, **Abbrevs, Strings,
                                     Visitor, UnitStart, Out, Sites))
    return E;
  // The length in the header is checked against what was really written: streams and blocks that
  // decode without error could still add up to a unit of another size.
  if (Out.size() - UnitStart != U->getTotalSize())
    return Top.makeError("rebuilt unit has " + std::to_string(Out.size() - UnitStart) +
                         " bytes but its header says " + std::to_string(U->getTotalSize()));
  return Error::success();
}

Expected<DebugLineSectionRef> DebugLineSectionRef::get(MCObjectProxy Block) {
  if (Block.getKind() != BlockKind::DebugLineSection)
    return Block.makeError("is not a line-table block");
  return DebugLineSectionRef(Block);
}

Error DebugLineSectionRef::materialize(MCCASReader &Reader, raw_ostream *Stream) const {
  std::string Bytes;
  // The block is rebuilt into a local string first, so a failure writes nothing to the stream.
  if (Error E = Reader.materialize(Block, Bytes))
    return E;
  (Stream ? *Stream : Reader.getStream()) << Bytes;
  return Error::success();
}

Expected<DIETopLevelRef> DIETopLevelRef::get(MCObjectProxy Block) {
  if (Block.getKind() != BlockKind::DIETopLevel)
    return Block.makeError("is not a debug-info unit block");
  // A minimum, not an exact count, because string sections may follow; decodeUnit compares the
  // exact number with the flags.
  if (Block.getNumReferences() < TopLevelReferences)
    return Block.makeError("has " + std::to_string(Block.getNumReferences()) +
                           " references; a unit has its distinct data, addresses, "
                           "abbreviations and root DIE block");
  return DIETopLevelRef(Block);
}

namespace {

// Passes the decoder's reports on to plain callbacks. It keeps function_refs, which do not own
// their callables, so those must outlive the visitor.
class CallbackVisitor : public diecodec::DIEVisitor {
public:
  /// Unit is the string the decoder rebuilds the unit into; attribute bytes
  /// are views into it, so their place in the unit is known and, with
  /// ObjectUnit, the object's own bytes there are reported instead.
  CallbackVisitor(function_ref<void(std::string_view)> Header,
                  function_ref<void(dwarf::Tag, uint64_t)> Start,
                  function_ref<void(dwarf::Attribute, dwarf::Form, std::string_view, bool)> Attr,
                  function_ref<void(bool)> End, function_ref<void(std::string_view)> NewBlock,
                  const std::string &Unit, std::string_view ObjectUnit)
      : Header(Header), Start(Start), Attr(Attr), End(End), NewBlock(NewBlock), Unit(Unit),
        ObjectUnit(ObjectUnit) {}
  void header(std::string_view Bytes) override { Header(Bytes); }
  void newBlock(const MCObjectProxy &Block) override { NewBlock(Block.getIDString()); }
  void startTag(uint16_t Tag, uint64_t Code) override { Start(dwarf::Tag(Tag), Code); }
  void attribute(uint16_t A, uint16_t F, std::string_view Bytes, bool Distinct) override {
    // Only bytes lying inside Unit have a place in the unit; others are reported as they came. A
    // 4-byte value at byte 20 of Unit is replaced by bytes 20 to 23 of ObjectUnit, or kept as
    // decoded if ObjectUnit ends before that.
    if (!ObjectUnit.empty() && Bytes.data() >= Unit.data() &&
        Bytes.data() + Bytes.size() <= Unit.data() + Unit.size()) {
      size_t Offset = static_cast<size_t>(Bytes.data() - Unit.data());
      if (Offset + Bytes.size() <= ObjectUnit.size())
        Bytes = ObjectUnit.substr(Offset, Bytes.size());
    }
    Attr(dwarf::Attribute(A), dwarf::Form(F), Bytes, Distinct);
  }
  void endTag(bool HadChildren) override { End(HadChildren); }

private:
  function_ref<void(std::string_view)> Header;
  function_ref<void(dwarf::Tag, uint64_t)> Start;
  function_ref<void(dwarf::Attribute, dwarf::Form, std::string_view, bool)> Attr;
  function_ref<void(bool)> End;
  function_ref<void(std::string_view)> NewBlock;
  // Held by reference because the string grows during the decode and its buffer may move; data()
  // is read afresh for each attribute.
  const std::string &Unit;
  std::string_view ObjectUnit;
};

/// Splits an abbreviation section into cache entries: set offset, then one
/// declaration's bytes.
void fillAbbrevEntries(std::string_view Section, std::vector<std::string> &Entries) {
  size_t Pos = 0, SetStart = 0;
  while (Pos < Section.size()) {
    size_t DeclStart = Pos;
    uint64_t Code;
    AbbrevDecl Decl;
    if (Error E = parseAbbrevDecl(Section, Pos, Code, Decl)) {
      consumeError(std::move(E));
      return;
    }
    // Code 0 ends a set and Pos is already past it, so the next set starts here. Units name a set
    // by this offset, which is why each entry carries it.
    if (Code == 0) {
      SetStart = Pos;
      continue;
    }
    // The offset is written as 8 bytes, lowest first, whatever the host's byte order: 0x1234
    // becomes 34 12 and six zero bytes. The lookup in visitDebugInfo reads it back with readLE.
    std::string Entry(8, '\0');
    for (int I = 0; I < 8; ++I)
      Entry[I] = static_cast<char>((static_cast<uint64_t>(SetStart) >> (8 * I)) & 0xff);
    Entry.append(Section.substr(DeclStart, Pos - DeclStart));
    Entries.push_back(std::move(Entry));
  }
}

} // namespace

Error visitDebugInfo(
    std::vector<std::string> &TotAbbrevEntries, Expected<DIETopLevelRef> TopLevelRef,
    function_ref<void(std::string_view HeaderBytes)> HeaderCallback,
    function_ref<void(dwarf::Tag, uint64_t AbbrevIdx)> StartTagCallback,
    function_ref<void(dwarf::Attribute, dwarf::Form, std::string_view Bytes, bool InDistinctData)>
        AttrCallback,
    function_ref<void(bool HadChildren)> EndTagCallback, bool IsLittleEndian, uint8_t AddressSize,
    function_ref<void(std::string_view CASIDText)> NewBlockCallback, std::string_view ObjectUnit) {
  if (!TopLevelRef)
    return TopLevelRef.takeError();
  const MCObjectProxy &Top = TopLevelRef->getBlock();
  if (!IsLittleEndian)
    return Top.makeError(ErrorKind::Unsupported, "big-endian DWARF is not stored by this schema");
  // An AddressSize of 0 means the caller has no expectation, and the check is skipped.
  if (AddressSize != 0) {
    Expected<std::string_view> Header = topLevelHeader(Top);
    if (!Header)
      return Header.takeError();
    Expected<dwarf::DWARFUnitHeader> U = parseUnitHeader(*Header);
    if (!U)
      return Top.wrapError({}, U.takeError());
    if (U->getAddressByteSize() != AddressSize)
      return Top.makeError("unit address size " +
                           std::to_string(unsigned(U->getAddressByteSize())) +
                           " differs from the expected " + std::to_string(AddressSize));
  }

  // Tables by set offset. A std::map never moves its nodes, so the pointers Lookup returns stay
  // valid as tables are added, and a second decode reuses the table of the first.
  std::map<uint64_t, diecodec::AbbrevTable> Tables;
  auto Lookup = [&](const MCObjectProxy &AbbrevBlock,
                    uint64_t Offset) -> Expected<const diecodec::AbbrevTable *> {
    // An empty list is filled from the abbreviation block; a filled one is used without looking at
    // the block. A caller may therefore pass the list on from unit to unit, but only among units
    // that share one abbreviation section.
    if (TotAbbrevEntries.empty()) {
      MCCASReader Reader(nulls(), Triple(), Top.getSchema());
      std::string Section;
      if (Error E = Reader.materialize(AbbrevBlock, Section))
        return E;
      fillAbbrevEntries(Section, TotAbbrevEntries);
    }
    auto Cached = Tables.find(Offset);
    if (Cached != Tables.end())
      return &Cached->second;
    AbbrevSet Set;
    bool Found = false;
    for (const std::string &Entry : TotAbbrevEntries) {
      if (Entry.size() < 8 || readLE(std::string_view(Entry).substr(0, 8)) != Offset)
        continue;
      Found = true;
      size_t Pos = 0;
      uint64_t Code;
      AbbrevDecl Decl;
      std::string_view Bytes = std::string_view(Entry).substr(8);
      if (Error E = parseAbbrevDecl(Bytes, Pos, Code, Decl))
        return E;
      Set.emplace(Code, std::move(Decl));
    }
    // A set with no declarations leaves no entries, so it is reported here as well.
    if (!Found)
      return codecError("no abbreviation set at offset 0x%llx",
                        static_cast<unsigned long long>(Offset));
    return &Tables.emplace(Offset, diecodec::makeAbbrevTable(std::move(Set))).first->second;
  };
  // A sibling reference is written once its subtree has been decoded: without
  // the object's own unit, the bytes are those of a first decode.
  std::string Decoded;
  if (ObjectUnit.empty()) {
    // This decode has no visitor, so a unit that cannot be decoded fails here before any callback
    // has run.
    if (Error E = decodeUnit(Top, Lookup, nullptr, Decoded))
      return E;
    ObjectUnit = Decoded;
  }
  // Starts empty and is both the visitor's Unit and the decoder's Out, so a position in it is an
  // offset within the unit, as it is in ObjectUnit.
  std::string Unit;
  CallbackVisitor V(HeaderCallback, StartTagCallback, AttrCallback, EndTagCallback,
                    NewBlockCallback, Unit, ObjectUnit);
  return decodeUnit(Top, Lookup, &V, Unit);
}

// Rebuilds the whole object in memory and returns its debug sections by name, with ELF names put
// in the Mach-O style so that callers look up one spelling for both formats.
Expected<std::map<std::string, std::string>>
rebuildObjectDebugSections(const MCObjectProxy &Root) {
  std::string Bytes;
  raw_string_ostream OS(Bytes);
  MCCASReader Reader(OS, Triple(), Root.getSchema());
  if (Error E = Reader.materializeObjectFile(Root))
    return E;
  OS.flush();
  std::map<std::string, std::string> Sections;
  // The literal is in two parts because E is a hex digit and would otherwise be read as part of
  // the escape. Input shorter than 4 bytes does not match and goes on to the Mach-O parser.
  if (std::string_view(Bytes).substr(0, 4) == "\x7f" "ELF") {
    // A relocatable ELF object leaves its relocated DWARF fields zero; they
    // are shown with the values the relocations give them.
    Expected<elf::File> F = elf::parseFile(Bytes, Root.getIDString());
    if (!F)
      return F.takeError();
    // The values are written into a copy, leaving the bytes that F was parsed from unchanged.
    std::string Resolved = Bytes;
    elfcodec::resolveDebugFields(*F, Resolved, true);
    // The first character of the name is replaced by two underscores: .debug_info becomes
    // __debug_info. Compressed sections and those without bytes in the file are left out.
    for (const elf::Section &S : F->Sections)
      if (S.isDebug() && S.hasFileBytes() && !S.isCompressed())
        Sections["__" + std::string(S.Name.substr(1))] = Resolved.substr(S.Offset, S.Size);
    return Sections;
  }
  Expected<macho::File> F = macho::parseFile(Bytes, Root.getIDString());
  if (!F)
    return F.takeError();
  // Zero-fill sections have no bytes in the file to copy, so they are left out.
  for (const macho::Section &S : F->Sections)
    if (S.isDebug() && !S.isZeroFill())
      Sections[S.SectName] = Bytes.substr(S.Offset, S.Size);
  return Sections;
}

} // namespace vorn::mccasformats::v1
