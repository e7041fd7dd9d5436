#include "vorn/inspect/BlockPrinter.h"

#include "vorn/inspect/DIEPrinter.h"
#include "vorn/mccas/BlockKinds.h"
#include "vorn/mccas/DebugBlocks.h"
#include "vorn/support/Hex.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>

namespace vorn::inspect {

using namespace mccasformats::v1;

namespace {

/// Width of the kind column of a block line; longer kinds are not cut.
constexpr size_t KindColumn = 15;
/// Bytes per hex-dump row in the multi-line layout.
constexpr size_t HexBytesPerRow = 8;

std::string_view payloadOf(std::string_view Data) {
  return Data.empty() ? Data : Data.substr(1);
}

Error damagedGraph(const MCObjectProxy &Block, std::string_view What) {
  return createStringError(inconvertibleErrorCode(), std::string(Block.getKindString()) +
                                                         " block " + Block.getIDString() + ": " +
                                                         std::string(What));
}

/// "0x0a 0xff ..." for Bytes.
void writeDumpBytes(raw_ostream &OS, std::string_view Bytes) {
  char Text[5] = {'0', 'x', 0, 0, ' '};
  for (size_t I = 0; I < Bytes.size(); ++I) {
    unsigned char B = static_cast<unsigned char>(Bytes[I]);
    Text[2] = LowerHexDigits[B >> 4];
    Text[3] = LowerHexDigits[B & 15];
    OS.write(Text, I + 1 < Bytes.size() ? 5 : 4);
  }
}

/// The unit that starts at Offset of a debug-info section, by its length
/// field; empty when Section holds no whole unit there.
std::string_view unitAt(std::string_view Section, uint64_t Offset) {
  if (Offset + 4 > Section.size())
    return {};
  auto ReadLE = [&](uint64_t At, int N) {
    uint64_t V = 0;
    for (int I = N - 1; I >= 0; --I)
      V = (V << 8) | static_cast<uint8_t>(Section[At + I]);
    return V;
  };
  uint64_t Length = ReadLE(Offset, 4), Field = 4;
  if (Length == 0xffffffff) {
    if (Offset + 12 > Section.size())
      return {};
    Length = ReadLE(Offset + 4, 8);
    Field = 12;
  }
  if (Length > Section.size() - Offset - Field)
    return {};
  return Section.substr(Offset, Field + Length);
}

} // namespace

BlockPrinter::BlockPrinter(PrintFlags Flags, cas::ObjectStore &CAS, raw_ostream &OS)
    : Flags(Flags), Schema(CAS), OS(OS) {}

BlockPrinter::~BlockPrinter() { OS << "\n"; }

void BlockPrinter::writeIndent() { OS.indent(Indent > 0 ? static_cast<unsigned>(Indent) : 0); }

Expected<CASDWARFObject> BlockPrinter::collectDwarfSections(cas::ObjectRef Ref) {
  Expected<MCObjectProxy> Root = MCObjectProxy::get(Schema, Schema.getCAS().getProxy(Ref));
  if (!Root)
    return Root.takeError();
  CASDWARFObject View(Schema);
  if ((Flags.DwarfDump || Flags.DIERefs) && Root->getKind() == BlockKind::Assembler) {
    // Listings show what the object holds; a graph that does not rebuild is
    // listed from its blocks, and the walk reports the damage where it is.
    Expected<std::map<std::string, std::string>> Own = rebuildObjectDebugSections(*Root);
    if (Own)
      View.setObjectSections(std::move(*Own));
    else
      consumeError(Own.takeError());
  }
  if (Flags.DwarfDump)
    if (Error E = View.collect(*Root))
      return E;
  return View;
}

Error BlockPrinter::printObject(cas::ObjectRef Ref, CASDWARFObject &View,
                                dwarf::DWARFContext *Ctx) {
  if (Ref == Schema.getRootNodeTypeRef())
    return Error::success();
  Expected<MCObjectProxy> Block = MCObjectProxy::get(Schema, Schema.getCAS().getProxy(Ref));
  if (!Block)
    return Block.takeError();
  return printBlock(*Block, View, Ctx);
}

Error BlockPrinter::printBlock(const MCObjectProxy &Block, CASDWARFObject &View,
                               dwarf::DWARFContext *Ctx) {
  // Digests make stored graphs acyclic and object files are shallow, so a
  // block on its own path or a very deep path means a damaged store; stop
  // before the listing recurses without end.
  if (std::find(Path.begin(), Path.end(), Block.getRef()) != Path.end())
    return damagedGraph(Block, "is its own descendant (damaged store)");
  if (Path.size() >= MaxDepth)
    return damagedGraph(Block, "is nested deeper than " + std::to_string(MaxDepth) +
                                   " blocks (damaged store)");
  Path.push_back(Block.getRef());
  Error E = printBlockOnPath(Block, View, Ctx);
  Path.pop_back();
  return E;
}

bool BlockPrinter::passesSectionFilter(const MCObjectProxy &Block) {
  if (!Flags.DwarfSectionsOnly || Block.getKind() != BlockKind::Section)
    return true;
  if (Block.getNumReferences() == 0)
    return false;
  Expected<MCObjectProxy> First =
      MCObjectProxy::get(Schema, Schema.getCAS().getProxy(Block.getReference(0)));
  if (!First) {
    // A section whose contents cannot be read is simply not a DWARF section.
    consumeError(First.takeError());
    return false;
  }
  return First->getKindString().find("debug") != std::string_view::npos;
}

Error BlockPrinter::printBlockOnPath(const MCObjectProxy &Block, CASDWARFObject &View,
                                     dwarf::DWARFContext *Ctx) {
  // One context per listed input, made at its root and shared below it.
  std::unique_ptr<dwarf::DWARFContext> OwnedCtx;
  if (!Ctx && Flags.DwarfDump) {
    OwnedCtx = makeDwarfContext(View);
    Ctx = OwnedCtx.get();
  }
  if (!passesSectionFilter(Block))
    return Error::success();

  std::string_view Kind = Block.getKindString();
  writeIndent();
  OS << Kind;
  if (Kind.size() < KindColumn)
    OS.indent(static_cast<unsigned>(KindColumn - Kind.size()));
  OS << ' ' << Block.getID() << " \n";

  if (Flags.HexDump)
    hexDump(payloadOf(Block.getData()));

  if (Ctx && !InSymbolStrings) {
    Indent += 2;
    Error E = dumpBlockDwarf(View, OS, Indent, *Ctx, Flags.Verbose, Block);
    Indent -= 2;
    if (E)
      return E;
  }

  if (Flags.DIERefs && Block.getKind() == BlockKind::DIETopLevel)
    return Error::success();
  bool Symbols = Block.getKind() == BlockKind::StringTable;
  InSymbolStrings += Symbols;
  Error E = printChildren(Block, View, Ctx);
  InSymbolStrings -= Symbols;
  return E;
}

Error BlockPrinter::printChildren(const MCObjectProxy &Block, CASDWARFObject &View,
                                  dwarf::DWARFContext *Ctx) {
  Indent += 2;
  auto PrintEach = [&]() -> Error {
    cas::ObjectStore &CAS = Schema.getCAS();
    if (isPayloadReferenceKind(Block.getKind())) {
      Expected<std::vector<cas::ObjectRef>> Refs =
          decodeReferences(Block, payloadOf(Block.getData()));
      if (!Refs)
        return Refs.takeError();
      for (cas::ObjectRef Ref : *Refs)
        if (Error E = printObject(Ref, View, Ctx))
          return E;
      return Error::success();
    }
    if (Block.getKind() == BlockKind::DebugInfoSection && Flags.DIERefs) {
      // The units of one section share their abbreviation entries. Units
      // follow one another in the section, so each one's own bytes start
      // where the previous one ended.
      std::vector<std::string> AbbrevEntries;
      std::string_view Own = View.getObjectSection("__debug_info");
      uint64_t UnitOffset = 0;
      return Block.forEachReference([&](cas::ObjectRef Ref) -> Error {
        Expected<MCObjectProxy> Child = MCObjectProxy::get(Schema, CAS.getProxy(Ref));
        if (!Child)
          return Child.takeError();
        if (Error E = printBlock(*Child, View, Ctx))
          return E;
        std::string_view OwnUnit = unitAt(Own, UnitOffset);
        UnitOffset += OwnUnit.size();
        if (Child->getKind() != BlockKind::DIETopLevel)
          return Error::success();
        Expected<DIETopLevelRef> TopLevel = DIETopLevelRef::get(*Child);
        if (!TopLevel)
          return TopLevel.takeError();
        return printDIE(*TopLevel, OS, Indent, AbbrevEntries, View.isLittleEndian(),
                        View.getAddressSize(), OwnUnit);
      });
    }
    size_t I = 0;
    return Block.forEachReference([&](cas::ObjectRef Ref) -> Error {
      // A unit names the string sections it is coded against: they are
      // printed where the object holds them, and only named here.
      if (Block.getKind() == BlockKind::DIETopLevel && I++ >= UnitOwnReferences) {
        writeIndent();
        OS << "(strings) " << CAS.getID(Ref) << " \n";
        return Error::success();
      }
      return printObject(Ref, View, Ctx);
    });
  };
  Error E = PrintEach();
  Indent -= 2;
  return E;
}

void BlockPrinter::hexDump(std::string_view Payload) {
  if (Flags.HexDumpOneLine) {
    writeIndent();
    writeDumpBytes(OS, Payload);
    OS << "\n";
    return;
  }
  for (size_t Start = 0; Start < Payload.size(); Start += HexBytesPerRow) {
    writeIndent();
    writeDumpBytes(OS, Payload.substr(Start, HexBytesPerRow));
    OS << "\n";
  }
}

} // namespace vorn::inspect
