#include "vorn/inspect/CASDWARFObject.h"

#include "vorn/dwarf/DWARFDataExtractor.h"
#include "vorn/dwarf/DWARFDebugLine.h"
#include "vorn/dwarf/DataExtractor.h"
#include "vorn/mccas/BlockKinds.h"
#include "vorn/mccas/DebugBlocks.h"
#include "vorn/mccas/MCCASReader.h"
#include "vorn/mccas/VBR8.h"
#include "vorn/support/Format.h"

#include <algorithm>
#include <unordered_set>

namespace vorn::inspect {

using namespace mccasformats::v1;

namespace {

/// 64-bit little-endian Mach-O magic as it reads from the first four bytes.
constexpr uint32_t MachOMagic64 = 0xfeedfacf;
/// Bytes of a 64-bit Mach-O header.
constexpr size_t MachOHeaderSize = 32;
/// The first bytes of an ELF file, and the size of a 64-bit ELF header.
constexpr std::string_view ElfMagic = "\x7f" "ELF";
constexpr size_t ElfHeaderSize = 64;

std::string blockName(const MCObjectProxy &Block) {
  return std::string(Block.getKindString()) + " block " + Block.getIDString();
}

Error blockStringError(const MCObjectProxy &Block, std::string_view What) {
  return createStringError(inconvertibleErrorCode(), blockName(Block) + ": " + std::string(What));
}

Error blockObjectFileError(const MCObjectProxy &Block, std::string_view What) {
  return createObjectFileError(blockName(Block) + ": " + std::string(What));
}

/// The data without its kind byte; empty for empty data.
std::string_view payloadOf(std::string_view Data) {
  return Data.empty() ? Data : Data.substr(1);
}

/// The references a block's children are reached by: listed in the payload
/// for the payload-reference kinds, otherwise the stored references.
Error childRefs(const MCObjectProxy &Block, std::vector<cas::ObjectRef> &Out) {
  if (isPayloadReferenceKind(Block.getKind())) {
    Expected<std::vector<cas::ObjectRef>> Refs =
        decodeReferences(Block, payloadOf(Block.getData()));
    if (!Refs)
      return Refs.takeError();
    Out = std::move(*Refs);
    return Error::success();
  }
  // A symbol string table's names may be string blocks too: not the debug
  // strings' section.
  if (Block.getKind() == BlockKind::StringTable)
    return Error::success();
  Out.reserve(Block.getNumReferences());
  if (Error E = Block.forEachReference([&](cas::ObjectRef R) {
        Out.push_back(R);
        return Error::success();
      }))
    return E;
  // A unit names the string sections it is coded against; they are walked
  // where the object holds them.
  if (Block.getKind() == BlockKind::DIETopLevel && Out.size() > UnitOwnReferences)
    Out.erase(Out.begin() + UnitOwnReferences, Out.end());
  return Error::success();
}

} // namespace

CASDWARFObject::~CASDWARFObject() = default;

Error CASDWARFObject::collectBlock(const MCObjectProxy &Block) {
  std::string_view Data = Block.getData();
  std::string_view Payload = payloadOf(Data);
  switch (Block.getKind()) {
  case BlockKind::Assembler: {
    if (Data.size() <= 1)
      return blockStringError(Block, "vbr8 missing bytes");
    size_t Pos = 0;
    std::optional<uint32_t> Len = decodeVBR8(Payload, Pos);
    if (!Len)
      return blockStringError(Block, "vbr8 missing bytes");
    Target = Triple(Payload.substr(Pos, std::min<size_t>(*Len, Payload.size() - Pos)));
    return Error::success();
  }
  case BlockKind::Header: {
    if (Payload.substr(0, 4) == ElfMagic) {
      // e_ident: class (1: 32-bit, 2: 64-bit) and byte order (1: little-endian).
      if (Payload.size() < ElfHeaderSize)
        return blockObjectFileError(Block, "Structure read out-of-range");
      Is64Bit = Payload[4] == 2;
      IsLittleEndian = Payload[5] == 1;
      return Error::success();
    }
    if (Payload.size() < MachOHeaderSize)
      return blockObjectFileError(Block, "Structure read out-of-range");
    uint32_t Magic = 0;
    for (int I = 3; I >= 0; --I)
      Magic = (Magic << 8) | static_cast<uint8_t>(Payload[I]);
    if (Magic != MachOMagic64)
      return blockObjectFileError(Block, "Unsupported MachO format");
    Is64Bit = true;
    IsLittleEndian = true;
    return Error::success();
  }
  case BlockKind::DebugLineSection: {
    Expected<DebugLineSectionRef> Line = DebugLineSectionRef::get(Block);
    if (!Line)
      return Line.takeError();
    LineTableOffsets.emplace(Block.getRef(), LineSection.size());
    raw_svector_ostream OS(LineSection);
    MCCASReader Reader(OS, Target, *Schema);
    return Line->materialize(Reader, nullptr);
  }
  case BlockKind::DebugString:
    StrSection.insert(StrSection.end(), Payload.begin(), Payload.end());
    StrSection.push_back('\0');
    return Error::success();
  default:
    return Error::success();
  }
}

Error CASDWARFObject::collect(const MCObjectProxy &Root) {
  // Explicit frames instead of recursion: the depth of a damaged graph must
  // not reach the call stack. A block met again on its own path means the
  // store is damaged (digests make real graphs acyclic).
  struct Frame {
    MCObjectProxy Block;
    std::vector<cas::ObjectRef> Children;
    size_t Next = 0;
  };
  std::vector<Frame> Stack;
  std::unordered_set<cas::ObjectRef> OnPath;
  auto Enter = [&](const MCObjectProxy &Block) -> Error {
    if (Error E = collectBlock(Block))
      return E;
    Frame F{Block, {}, 0};
    if (Error E = childRefs(Block, F.Children))
      return E;
    OnPath.insert(Block.getRef());
    Stack.push_back(std::move(F));
    return Error::success();
  };

  if (Error E = Enter(Root))
    return E;
  cas::ObjectStore &CAS = Schema->getCAS();
  cas::ObjectRef RootType = Schema->getRootNodeTypeRef();
  while (!Stack.empty()) {
    Frame &Top = Stack.back();
    if (Top.Next == Top.Children.size()) {
      OnPath.erase(Top.Block.getRef());
      Stack.pop_back();
      continue;
    }
    cas::ObjectRef Ref = Top.Children[Top.Next++];
    if (Ref == RootType)
      continue;
    if (OnPath.count(Ref))
      return blockStringError(Top.Block, "refers back to " + CAS.getID(Ref).toString() +
                                             ", one of its own ancestors (damaged store)");
    Expected<MCObjectProxy> Child = MCObjectProxy::get(*Schema, CAS.getProxy(Ref));
    if (!Child)
      return Child.takeError();
    if (Error E = Enter(*Child))
      return E;
  }
  // The stored tables hold relocated addresses in their position-independent
  // form; the object's own section has the same size and the real values.
  std::string_view Own = getObjectSection("__debug_line");
  if (!Own.empty() && Own.size() == LineSection.size())
    LineSection.assign(Own.begin(), Own.end());
  return Error::success();
}

std::unique_ptr<dwarf::DWARFContext> makeDwarfContext(const CASDWARFObject &View) {
  return std::make_unique<dwarf::DWARFContext>(std::make_unique<CASDWARFObject>(View), "",
                                               dwarf::defaultErrorHandler,
                                               dwarf::defaultWarningHandler, false);
}

Error dumpBlockDwarf(const CASDWARFObject &View, raw_ostream &OS, int32_t Indent,
                     const dwarf::DWARFContext &Ctx, bool Verbose, const MCObjectProxy &Block) {
  OS.indent(Indent > 0 ? static_cast<unsigned>(Indent) : 0);
  const cas::ObjectProxy &Object = Block.getObject();
  std::string_view Data = Object.getCAS().getData(Object.getHandle(), true);
  // A line table may list its pieces with an empty payload.
  if (Data.size() <= 1 && Block.getKind() != BlockKind::DebugLineSection)
    return Error::success();

  switch (Block.getKind()) {
  case BlockKind::DebugString: {
    // The payload plus the NUL the store keeps after the data, so a string
    // without its own terminator still reads whole.
    dwarf::DataExtractor Strings(std::string_view(Data.data() + 1, Data.size()),
                                 View.isLittleEndian(), 0);
    uint64_t Offset = 0;
    do {
      uint64_t Start = Offset;
      Error Err;
      std::string_view S = Strings.getCStrRef(&Offset, &Err);
      if (Err)
        return Err;
      OS << format("0x%8.8lx: ", static_cast<unsigned long>(Start)) << '"';
      OS.write_escaped(S, false);
      OS << "\"\n";
    } while (Offset < Strings.size());
    return Error::success();
  }
  case BlockKind::DebugLineSection: {
    dwarf::DWARFSection Section{View.getLineSectionBytes()};
    dwarf::DWARFDataExtractor Lines(View, Section, View.isLittleEndian(), 0);
    dwarf::DWARFDebugLine::SectionParser Parser(Lines, Ctx, Ctx.normal_units());
    // Damaged tables are reported and skipped, never fatal.
    auto Warn = [](Error E) { dwarf::defaultWarningHandler(std::move(E)); };
    // A section of several tables (objects of several units) has a block
    // per table: each block shows its own.
    std::optional<uint64_t> Own = View.getLineTableOffset(Block.getRef());
    while (!Parser.done()) {
      if (Own && Parser.getOffset() < *Own) {
        Parser.skip(Warn, Warn);
        continue;
      }
      if (Own && Parser.getOffset() > *Own)
        break;
      OS << "debug_line[" << format("0x%8.8lx", static_cast<unsigned long>(Parser.getOffset()))
         << "]\n";
      Parser.parseNext(Warn, Warn, &OS, Verbose);
    }
    return Error::success();
  }
  default:
    return Error::success();
  }
}

} // namespace vorn::inspect
