#include "vorn/mccas/MCCASReader.h"

#include "DwarfCodec.h"
#include "UnitDecoder.h"
#include "vorn/mccas/MCSchema.h"
#include "vorn/mccas/VBR8.h"

#include <unordered_map>

namespace vorn::mccasformats::v1 {

using namespace dwarfcodec;

struct MCCASReader::Caches {
  std::unordered_map<cas::ObjectRef, std::string> AbbrevSections;
};

MCCASReader::MCCASReader(raw_ostream &OS, const Triple &Target, const MCSchema &Schema)
    : OS(OS), Target(Target), Schema(Schema), Cache(std::make_unique<Caches>()) {}

MCCASReader::~MCCASReader() = default;

Error MCCASReader::materialize(const MCObjectProxy &Block, std::string &Out) {
  return append(Block, Out, BlockKind::Assembler);
}

Error MCCASReader::materialize(const MCObjectProxy &Block) {
  std::string Out;
  if (Error E = materialize(Block, Out))
    return E;
  OS << Out;
  return Error::success();
}

Error MCCASReader::materializeObjectFile(const MCObjectProxy &Root) {
  if (Root.getKind() != BlockKind::Assembler || !Schema.isRootNode(Root.getObject()))
    return Root.makeError("is not the root of a stored object file");
  if (Root.getNumReferences() != 3)
    return Root.makeError("has " + std::to_string(Root.getNumReferences()) +
                          " references; a root has the root type, the header and the body");
  std::string Out;
  Expected<MCObjectProxy> Header = Root.getChild(1);
  if (!Header)
    return Header.takeError();
  if (Header->getKind() != BlockKind::Header)
    return Root.makeError("second reference is " + std::string(Header->getKindString()) +
                          ", not the file header");
  Expected<MCObjectProxy> Body = Root.getChild(2);
  if (!Body)
    return Body.takeError();
  if (Body->getKind() != BlockKind::Group)
    return Root.makeError("third reference is " + std::string(Body->getKindString()) +
                          ", not the file body");
  if (Error E = append(*Header, Out, BlockKind::Assembler))
    return E;
  if (Error E = append(*Body, Out, BlockKind::Assembler))
    return E;
  OS << Out;
  return Error::success();
}

Expected<std::string_view> MCCASReader::getAbbrevSectionBytes(const MCObjectProxy &Block) {
  auto It = Cache->AbbrevSections.find(Block.getRef());
  if (It != Cache->AbbrevSections.end())
    return std::string_view(It->second);
  if (Block.getKind() != BlockKind::DebugAbbrevSection)
    return Block.makeError("is not an abbreviation section");
  std::string Bytes;
  if (Error E = append(Block, Bytes, BlockKind::Section))
    return E;
  return std::string_view(
      Cache->AbbrevSections.emplace(Block.getRef(), std::move(Bytes)).first->second);
}

namespace {

/// Which kinds may appear below which; anything else is a damaged graph.
bool isAllowedChild(BlockKind Parent, BlockKind Child) {
  using K = BlockKind;
  switch (Parent) {
  case K::Assembler: // a caller asking for one block: any self-contained block
    return Child != K::DebugAbbrev && Child != K::DebugAbbrevDistinct &&
           Child != K::DebugLineHeader && Child != K::DebugLineSequence &&
           Child != K::DebugLineDistinct && Child != K::DIEData && Child != K::DIEDistinct &&
           Child != K::Assembler;
  case K::Group:
    return Child == K::LoadCommand || Child == K::Section || Child == K::Data ||
           Child == K::Padding || Child == K::Relocations || Child == K::SymbolTable ||
           Child == K::StringTable;
  case K::Section:
    return Child == K::Atom || Child == K::DebugString || Child == K::DebugLineString ||
           Child == K::DebugAbbrevSection || Child == K::DebugLineSection ||
           Child == K::DebugInfoSection || Child == K::DebugData || Child == K::Data ||
           Child == K::Padding;
  case K::Atom:
    return Child == K::Data || Child == K::Padding;
  case K::SymbolTable:
    return Child == K::SymbolEntries;
  case K::StringTable:
    return Child == K::SymbolName || Child == K::Data || Child == K::Padding;
  case K::DebugInfoSection:
    return Child == K::DIETopLevel || Child == K::DebugData;
  default:
    return false;
  }
}

} // namespace

Error MCCASReader::appendChildren(const MCObjectProxy &Block, std::string &Out,
                                  bool FromPayload) {
  if (FromPayload) {
    Expected<std::vector<MCObjectProxy>> Children = loadPayloadChildren(Block);
    if (!Children)
      return Children.takeError();
    for (const MCObjectProxy &C : *Children)
      if (Error E = append(C, Out, Block.getKind()))
        return E;
    return Error::success();
  }
  for (size_t I = 0; I < Block.getNumReferences(); ++I) {
    Expected<MCObjectProxy> C = Block.getChild(I);
    if (!C)
      return C.takeError();
    if (Error E = append(*C, Out, Block.getKind()))
      return E;
  }
  return Error::success();
}

Error MCCASReader::append(const MCObjectProxy &Block, std::string &Out, BlockKind Parent) {
  using K = BlockKind;
  K Kind = Block.getKind();
  if (!isAllowedChild(Parent, Kind))
    return Block.makeError("cannot appear below an " + std::string(getKindName(Parent)) +
                           " block");
  std::string_view P = Block.getPayload();
  switch (Kind) {
  case K::Header:
    if (P.size() != 32)
      return Block.makeError("header of " + std::to_string(P.size()) + " bytes, not 32");
    Out.append(P);
    return Error::success();
  case K::LoadCommand: case K::Data: case K::Relocations: case K::SymbolEntries:
  case K::DebugData:
    if (Block.getNumReferences() != 0)
      return Block.makeError("raw bytes block has references");
    Out.append(P);
    return Error::success();
  case K::SymbolName: case K::DebugString: case K::DebugLineString:
    if (P.find('\0') != std::string_view::npos)
      return Block.makeError("string holds a NUL byte");
    Out.append(P);
    Out.push_back('\0');
    return Error::success();
  case K::Padding: {
    size_t Pos = 0;
    std::optional<uint32_t> Len = decodeVBR8(P, Pos);
    if (!Len || Pos != P.size())
      return Block.makeError("vbr8 missing bytes or extra bytes in the padding length");
    Out.append(*Len, '\0');
    return Error::success();
  }
  case K::Group: case K::Section: case K::Atom: case K::SymbolTable:
    return appendChildren(Block, Out, true);
  case K::StringTable: case K::DebugInfoSection:
    return appendChildren(Block, Out, false);
  case K::DebugAbbrevSection: case K::DebugLineSection: {
    Expected<std::vector<MCObjectProxy>> Children = loadPayloadChildren(Block);
    if (!Children)
      return Children.takeError();
    if (Children->size() == 1 && (*Children)[0].getKind() == K::DebugData) {
      Out.append((*Children)[0].getPayload());
      return Error::success();
    }
    bool Line = Kind == K::DebugLineSection;
    K DistinctKind = Line ? K::DebugLineDistinct : K::DebugAbbrevDistinct;
    if (Children->empty() || (*Children)[0].getKind() != DistinctKind)
      return Block.makeError("first child is not the " + std::string(getKindName(DistinctKind)) +
                             " block");
    std::string Main;
    for (size_t I = 1; I < Children->size(); ++I) {
      K CK = (*Children)[I].getKind();
      bool Ok = Line ? (I == 1 ? CK == K::DebugLineHeader : CK == K::DebugLineSequence)
                     : CK == K::DebugAbbrev;
      if (!Ok)
        return Block.makeError("child " + std::to_string(I) + " has kind " +
                               std::string(getKindName(CK)));
      Main.append((*Children)[I].getPayload());
    }
    MergeCursor Cur(Main, (*Children)[0].getPayload(), Out);
    Error E = Line ? codeLineTable(Cur) : codeAbbrevSection(Cur);
    if (E)
      return Block.makeError(toString(std::move(E)));
    if (!Cur.consumedAll())
      return Block.makeError("children hold bytes past the end of the rebuilt data");
    return Error::success();
  }
  case K::DIETopLevel: {
    auto Lookup = [&](const MCObjectProxy &AbbrevBlock,
                      uint64_t Offset) -> Expected<AbbrevSet> {
      Expected<std::string_view> Bytes = getAbbrevSectionBytes(AbbrevBlock);
      if (!Bytes)
        return Bytes.takeError();
      return parseAbbrevSet(*Bytes, Offset);
    };
    return decodeUnit(Block, Lookup, nullptr, Out);
  }
  default:
    return Block.makeError("cannot be rebuilt on its own");
  }
}

} // namespace vorn::mccasformats::v1
