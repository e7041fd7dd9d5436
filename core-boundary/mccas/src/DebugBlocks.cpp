#include "vorn/mccas/DebugBlocks.h"

#include "ElfCodec.h"
#include "ElfReader.h"
#include "MachOReader.h"
#include "UnitDecoder.h"
#include "vorn/mccas/MCSchema.h"
#include "vorn/mccas/VBR8.h"

#include <map>

namespace vorn::mccasformats::v1 {

using namespace dwarfcodec;

Expected<std::string_view> topLevelHeader(const MCObjectProxy &Top) {
  std::string_view P = Top.getPayload();
  size_t Pos = 0;
  std::optional<uint32_t> HeaderLen = decodeVBR8(P, Pos);
  if (!HeaderLen)
    return Top.makeError("vbr8 missing bytes in the header length");
  if (*HeaderLen != P.size() - Pos)
    return Top.makeError("header of " + std::to_string(*HeaderLen) + " bytes but the payload " +
                         "holds " + std::to_string(P.size() - Pos));
  return P.substr(Pos);
}

Error decodeUnit(const MCObjectProxy &Top, AbbrevLookup GetAbbrevs,
                 diecodec::DIEVisitor *Visitor, std::string &Out) {
  if (Top.getKind() != BlockKind::DIETopLevel)
    return Top.makeError("is not a debug-info unit block");
  Expected<std::string_view> Header = topLevelHeader(Top);
  if (!Header)
    return Header.takeError();
  Expected<dwarf::DWARFUnitHeader> U = parseUnitHeader(*Header);
  if (!U)
    return Top.wrapError({}, U.takeError());
  if (U->getSize() != Header->size())
    return Top.makeError("unit header of " + std::to_string(Header->size()) +
                         " bytes does not match its version (" +
                         std::to_string(U->getSize()) + " bytes)");
  if (Top.getNumReferences() != TopLevelReferences)
    return Top.makeError("has " + std::to_string(Top.getNumReferences()) +
                         " references; a unit has its distinct data, addresses, "
                         "abbreviations and root DIE block");
  static constexpr BlockKind Want[TopLevelReferences] = {
      BlockKind::DIEDistinct, BlockKind::DIEAddressData, BlockKind::DebugAbbrevSection,
      BlockKind::DIEData};
  std::vector<MCObjectProxy> Refs;
  for (size_t I = 0; I < TopLevelReferences; ++I) {
    Expected<MCObjectProxy> R = Top.getChild(I);
    if (!R)
      return R.takeError();
    if (R->getKind() != Want[I])
      return Top.makeError("reference " + std::to_string(I) + " is " +
                           std::string(R->getKindString()) + ", not " +
                           std::string(getKindName(Want[I])));
    Refs.push_back(*R);
  }
  Expected<const diecodec::AbbrevTable *> Abbrevs = GetAbbrevs(Refs[2], U->getAbbrOffset());
  if (!Abbrevs)
    return Top.wrapError("abbreviations from " + std::string(Refs[2].getKindString()) +
                             " block " + Refs[2].getIDString(),
                         Abbrevs.takeError());
  if (Visitor)
    Visitor->header(*Header);
  size_t UnitStart = Out.size();
  Out.append(*Header);
  if (Error E = diecodec::decodeDIEs(Top, Refs[3], Refs[0].getPayload(), Refs[1].getPayload(),
                                     *U, **Abbrevs, Visitor, UnitStart, Out))
    return E;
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
  if (Error E = Reader.materialize(Block, Bytes))
    return E;
  (Stream ? *Stream : Reader.getStream()) << Bytes;
  return Error::success();
}

Expected<DIETopLevelRef> DIETopLevelRef::get(MCObjectProxy Block) {
  if (Block.getKind() != BlockKind::DIETopLevel)
    return Block.makeError("is not a debug-info unit block");
  if (Block.getNumReferences() != TopLevelReferences)
    return Block.makeError("has " + std::to_string(Block.getNumReferences()) +
                           " references; a unit has its distinct data, addresses, "
                           "abbreviations and root DIE block");
  return DIETopLevelRef(Block);
}

namespace {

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
    if (Code == 0) {
      SetStart = Pos;
      continue;
    }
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

  std::map<uint64_t, diecodec::AbbrevTable> Tables;
  auto Lookup = [&](const MCObjectProxy &AbbrevBlock,
                    uint64_t Offset) -> Expected<const diecodec::AbbrevTable *> {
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
    if (!Found)
      return codecError("no abbreviation set at offset 0x%llx",
                        static_cast<unsigned long long>(Offset));
    return &Tables.emplace(Offset, diecodec::makeAbbrevTable(std::move(Set))).first->second;
  };
  // A sibling reference is written once its subtree has been decoded: without
  // the object's own unit, the bytes are those of a first decode.
  std::string Decoded;
  if (ObjectUnit.empty()) {
    if (Error E = decodeUnit(Top, Lookup, nullptr, Decoded))
      return E;
    ObjectUnit = Decoded;
  }
  std::string Unit;
  CallbackVisitor V(HeaderCallback, StartTagCallback, AttrCallback, EndTagCallback,
                    NewBlockCallback, Unit, ObjectUnit);
  return decodeUnit(Top, Lookup, &V, Unit);
}

Expected<std::map<std::string, std::string>>
rebuildObjectDebugSections(const MCObjectProxy &Root) {
  std::string Bytes;
  raw_string_ostream OS(Bytes);
  MCCASReader Reader(OS, Triple(), Root.getSchema());
  if (Error E = Reader.materializeObjectFile(Root))
    return E;
  OS.flush();
  std::map<std::string, std::string> Sections;
  if (std::string_view(Bytes).substr(0, 4) == "\x7f" "ELF") {
    // A relocatable ELF object leaves its relocated DWARF fields zero; they
    // are shown with the values the relocations give them.
    Expected<elf::File> F = elf::parseFile(Bytes, Root.getIDString());
    if (!F)
      return F.takeError();
    std::string Resolved = Bytes;
    elfcodec::resolveDebugFields(*F, Resolved, true);
    for (const elf::Section &S : F->Sections)
      if (S.isDebug() && S.hasFileBytes() && !S.isCompressed())
        Sections["__" + std::string(S.Name.substr(1))] = Resolved.substr(S.Offset, S.Size);
    return Sections;
  }
  Expected<macho::File> F = macho::parseFile(Bytes, Root.getIDString());
  if (!F)
    return F.takeError();
  for (const macho::Section &S : F->Sections)
    if (S.isDebug() && !S.isZeroFill())
      Sections[S.SectName] = Bytes.substr(S.Offset, S.Size);
  return Sections;
}

} // namespace vorn::mccasformats::v1
