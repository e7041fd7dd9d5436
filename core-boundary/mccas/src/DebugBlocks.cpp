#include "vorn/mccas/DebugBlocks.h"

#include "UnitDecoder.h"
#include "vorn/mccas/MCSchema.h"
#include "vorn/mccas/VBR8.h"

#include <cstring>

namespace vorn::mccasformats::v1 {

using namespace dwarfcodec;

Expected<TopLevelLayout> parseTopLevelPayload(const MCObjectProxy &Top) {
  std::string_view P = Top.getPayload();
  size_t Pos = 0;
  std::optional<uint32_t> HeaderLen = decodeVBR8(P, Pos);
  if (!HeaderLen)
    return Top.makeError("vbr8 missing bytes in the header length");
  if (*HeaderLen > P.size() - Pos)
    return Top.makeError("header of " + std::to_string(*HeaderLen) +
                         " bytes runs past the payload");
  TopLevelLayout L;
  L.Header = P.substr(Pos, *HeaderLen);
  Pos += *HeaderLen;
  if (Top.getNumReferences() < 2)
    return Top.makeError("has " + std::to_string(Top.getNumReferences()) +
                         " references; a unit needs its distinct data and abbreviations");
  size_t NumBlocks = Top.getNumReferences() - 2;
  for (size_t I = 0; I < NumBlocks; ++I) {
    std::optional<uint32_t> Count = decodeVBR8(P, Pos);
    if (!Count)
      return Top.makeError("vbr8 missing bytes in the entry count of DIE block " +
                           std::to_string(I));
    L.EntryCounts.push_back(*Count);
  }
  if (Pos != P.size())
    return Top.makeError(std::to_string(P.size() - Pos) + " unexpected bytes at the end of the "
                         "payload");
  return L;
}

namespace {

class MergeHooks {
public:
  MergeHooks(MergeCursor &Cur, const MCObjectProxy &Top, std::vector<MCObjectProxy> &Blocks,
             std::vector<size_t> &MainStarts, const std::vector<uint32_t> &Counts, DIEVisitor *V)
      : Cur(Cur), Top(Top), Blocks(Blocks), MainStarts(MainStarts), V(V) {
    uint64_t Entry = 0;
    for (uint32_t C : Counts) {
      EntryStarts.push_back(Entry);
      Entry += C;
    }
    TotalEntries = Entry;
  }

  Error onEntry(uint64_t Index, uint64_t, const AbbrevDecl *, bool) {
    if (Index >= TotalEntries)
      return Top.makeError("the DIE blocks hold fewer entries than the unit has");
    while (Next < Blocks.size() && EntryStarts[Next] == Index)
      if (Error E = enterBlock())
        return E;
    return Error::success();
  }
  void onStart(uint16_t Tag, uint64_t Code) {
    if (V)
      V->startTag(Tag, Code);
  }
  void onAttr(uint16_t Attr, uint16_t Form, std::string_view Bytes, bool Distinct) {
    if (V)
      V->attribute(Attr, Form, Bytes, Distinct);
  }
  void onEnd(bool HadChildren) {
    if (V)
      V->endTag(HadChildren);
  }

  Error finish(uint64_t EntriesSeen) {
    while (Next < Blocks.size())
      if (Error E = enterBlock())
        return E;
    if (EntriesSeen != TotalEntries)
      return Top.makeError("the DIE blocks announce " + std::to_string(TotalEntries) +
                           " entries but the unit has " + std::to_string(EntriesSeen));
    return Error::success();
  }

private:
  Error enterBlock() {
    if (Cur.mainPos() != MainStarts[Next])
      return Blocks[Next].makeError("DIE block does not start where the previous one ends");
    if (V)
      V->newBlock(Blocks[Next]);
    ++Next;
    return Error::success();
  }

  MergeCursor &Cur;
  const MCObjectProxy &Top;
  std::vector<MCObjectProxy> &Blocks;
  std::vector<size_t> &MainStarts;
  std::vector<uint64_t> EntryStarts;
  uint64_t TotalEntries = 0;
  size_t Next = 0;
  DIEVisitor *V;
};

/// Counts entries as the walk reports them.
class CountingHooks : public MergeHooks {
public:
  using MergeHooks::MergeHooks;
  Error onEntry(uint64_t Index, uint64_t Code, const AbbrevDecl *D, bool P) {
    Seen = Index + 1;
    return MergeHooks::onEntry(Index, Code, D, P);
  }
  uint64_t Seen = 0;
};

} // namespace

Error decodeUnit(const MCObjectProxy &Top, AbbrevLookup GetAbbrevs, DIEVisitor *Visitor,
                 std::string &Out) {
  if (Top.getKind() != BlockKind::DIETopLevel)
    return Top.makeError("is not a debug-info unit block");
  Expected<TopLevelLayout> Layout = parseTopLevelPayload(Top);
  if (!Layout)
    return Layout.takeError();
  Expected<UnitHeader> U = parseUnitHeader(Layout->Header);
  if (!U)
    return Top.makeError(toString(U.takeError()));
  if (U->HeaderSize != Layout->Header.size())
    return Top.makeError("unit header of " + std::to_string(Layout->Header.size()) +
                         " bytes does not match its version (" +
                         std::to_string(U->HeaderSize) + " bytes)");
  Expected<MCObjectProxy> Distinct = Top.getChild(0);
  if (!Distinct)
    return Distinct.takeError();
  if (Distinct->getKind() != BlockKind::DIEDistinct)
    return Top.makeError("first reference is " + std::string(Distinct->getKindString()) +
                         ", not the unit's distinct data");
  Expected<MCObjectProxy> AbbrevBlock = Top.getChild(1);
  if (!AbbrevBlock)
    return AbbrevBlock.takeError();
  Expected<AbbrevSet> Abbrevs = GetAbbrevs(*AbbrevBlock, U->AbbrevOffset);
  if (!Abbrevs)
    return Top.makeError("abbreviations from " + std::string(AbbrevBlock->getKindString()) +
                         " block " + AbbrevBlock->getIDString() + ": " +
                         toString(Abbrevs.takeError()));

  std::vector<MCObjectProxy> Blocks;
  std::vector<size_t> MainStarts;
  std::string Main;
  for (size_t I = 2; I < Top.getNumReferences(); ++I) {
    Expected<MCObjectProxy> B = Top.getChild(I);
    if (!B)
      return B.takeError();
    if (B->getKind() != BlockKind::DIEData)
      return Top.makeError("reference " + std::to_string(I) + " is " +
                           std::string(B->getKindString()) + ", not a DIE block");
    MainStarts.push_back(Main.size());
    Main.append(B->getPayload());
    Blocks.push_back(*B);
  }

  if (Visitor)
    Visitor->header(Layout->Header);
  size_t UnitStart = Out.size();
  Out.append(Layout->Header);
  MergeCursor Cur(Main, Distinct->getPayload(), Out);
  CountingHooks Hooks(Cur, Top, Blocks, MainStarts, Layout->EntryCounts, Visitor);
  if (Error E = walkDIEs(Cur, U->Params, *Abbrevs, Hooks))
    return Top.makeError(toString(std::move(E)));
  if (Error E = Hooks.finish(Hooks.Seen))
    return E;
  if (!Cur.consumedAll())
    return Top.makeError("DIE blocks hold bytes past the end of the unit");
  if (Out.size() - UnitStart != U->TotalSize)
    return Top.makeError("rebuilt unit has " + std::to_string(Out.size() - UnitStart) +
                         " bytes but its header says " + std::to_string(U->TotalSize));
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
  if (Block.getNumReferences() < 2)
    return Block.makeError("has " + std::to_string(Block.getNumReferences()) +
                           " references; a unit needs its distinct data and abbreviations");
  return DIETopLevelRef(Block);
}

namespace {

class CallbackVisitor : public DIEVisitor {
public:
  CallbackVisitor(function_ref<void(std::string_view)> Header,
                  function_ref<void(dwarf::Tag, uint64_t)> Start,
                  function_ref<void(dwarf::Attribute, dwarf::Form, std::string_view, bool)> Attr,
                  function_ref<void(bool)> End, function_ref<void(std::string_view)> NewBlock)
      : Header(Header), Start(Start), Attr(Attr), End(End), NewBlock(NewBlock) {}
  void header(std::string_view Bytes) override { Header(Bytes); }
  void newBlock(const MCObjectProxy &Block) override { NewBlock(Block.getIDString()); }
  void startTag(uint16_t Tag, uint64_t Code) override { Start(dwarf::Tag(Tag), Code); }
  void attribute(uint16_t A, uint16_t F, std::string_view Bytes, bool Distinct) override {
    Attr(dwarf::Attribute(A), dwarf::Form(F), Bytes, Distinct);
  }
  void endTag(bool HadChildren) override { End(HadChildren); }

private:
  function_ref<void(std::string_view)> Header;
  function_ref<void(dwarf::Tag, uint64_t)> Start;
  function_ref<void(dwarf::Attribute, dwarf::Form, std::string_view, bool)> Attr;
  function_ref<void(bool)> End;
  function_ref<void(std::string_view)> NewBlock;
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
    function_ref<void(std::string_view CASIDText)> NewBlockCallback) {
  if (!TopLevelRef)
    return TopLevelRef.takeError();
  const MCObjectProxy &Top = TopLevelRef->getBlock();
  if (!IsLittleEndian)
    return Top.makeError("big-endian DWARF is not stored by this schema");
  if (AddressSize != 0) {
    Expected<TopLevelLayout> Layout = parseTopLevelPayload(Top);
    if (!Layout)
      return Layout.takeError();
    Expected<UnitHeader> U = parseUnitHeader(Layout->Header);
    if (!U)
      return Top.makeError(toString(U.takeError()));
    if (U->Params.AddrSize != AddressSize)
      return Top.makeError("unit address size " + std::to_string(U->Params.AddrSize) +
                           " differs from the expected " + std::to_string(AddressSize));
  }

  auto Lookup = [&](const MCObjectProxy &AbbrevBlock, uint64_t Offset) -> Expected<AbbrevSet> {
    if (TotAbbrevEntries.empty()) {
      MCCASReader Reader(nulls(), Triple(), Top.getSchema());
      std::string Section;
      if (Error E = Reader.materialize(AbbrevBlock, Section))
        return E;
      fillAbbrevEntries(Section, TotAbbrevEntries);
    }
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
    return Set;
  };
  CallbackVisitor V(HeaderCallback, StartTagCallback, AttrCallback, EndTagCallback,
                    NewBlockCallback);
  std::string Unit;
  return decodeUnit(Top, Lookup, &V, Unit);
}

} // namespace vorn::mccasformats::v1
