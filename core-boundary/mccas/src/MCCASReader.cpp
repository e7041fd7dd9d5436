/*
 * Rebuilds the bytes of stored Mach-O and ELF object files from a graph of typed blocks. append is
 * the centre: it checks that a block may stand below its parent, then copies, decodes or recurses
 * by kind, adding to one growing string. Some bytes depend on parts of the file that come later;
 * for these it leaves zeros or half-decoded values and notes the place in FileState, and
 * finishFile resolves the notes once header and body are complete. A null FileState means a block
 * is being rebuilt outside its file, and kinds that need the whole file then fail.
 */
#include "vorn/mccas/MCCASReader.h"

#include "AddressTables.h"
#include "Coding.h"
#include "DwarfCodec.h"
#include "ElfCodec.h"
#include "ElfFieldSites.h"
#include "ElfReader.h"
#include "ElfSiteRelocations.h"
#include "Fixups.h"
#include "MachOCodec.h"
#include "MachOReader.h"
#include "SchemaCaches.h"
#include "UnitDecoder.h"
#include "vorn/mccas/MCSchema.h"
#include "vorn/mccas/VBR8.h"

#include <cstring>
#include <map>
#include <unordered_map>

namespace vorn::mccasformats::v1 {

using namespace dwarfcodec;

// Lives as long as the reader. Both maps keep their elements in place as they grow, which matters
// because views and raw pointers into them are handed out.
struct MCCASReader::Caches {
  // Rebuilt section bytes by block; getAbbrevSectionBytes returns views of these strings, so
  // entries must not be erased or changed while a reader is in use.
  std::unordered_map<cas::ObjectRef, std::string> AbbrevSections;
  // Parsed tables, keyed by the section block's internal reference and the table's offset in that
  // section, since one section can hold many tables.
  std::map<std::pair<uint64_t, uint64_t>, std::shared_ptr<const diecodec::AbbrevTable>>
      AbbrevTables;
};

/// What a whole-file rebuild learns on the way and resolves at the end.
struct MCCASReader::FileState {
  /// Atom starts of each split section, by the file offset of its contents.
  std::map<uint64_t, std::vector<uint64_t>> AtomStarts;
  /// A coded symbol table, and where its entries go.
  std::optional<MCObjectProxy> Symbols;
  // File offset of the zeros that hold the place of the coded symbols; it means something only
  // once Symbols is set.
  size_t SymbolsAt = 0;
  // Flags that mergeLoadCommands reports. They stay 0 when the body has no LoadCommands block, and
  // finishFile then sees no normalized contents.
  uint8_t CommandFlags = 0;
  /// The data the root holds for the body: the load commands' distinct data.
  std::string_view RootData;
  /// Calls whose displacements are stored as 0.
  std::vector<fixups::LocalCall> LocalCalls;
  /// Target hints of coded relocations, by the file offset of the entries.
  std::map<uint64_t, std::vector<uint64_t>> Hints;
  /// The flags of a coded ELF section header table (elfcodec::SectionHeaderFlags),
  /// and where the table starts.
  uint8_t ElfFlags = 0;
  uint64_t ElfSectionHeadersAt = 0;
  /// File offsets of ELF relocation entries whose addends are still coded
  /// against the fields they relocate.
  std::vector<uint64_t> ElfFieldRelocations;
  /// ELF relocation entries coded against the sites of the fields they
  /// relocate: their codes, by the file offset of the entries (zero until
  /// the whole file is there).
  std::map<uint64_t, std::pair<std::string, uint64_t>> ElfSiteRelocations;
  /// An ELF file's debug-info fields and line-table sites, recorded as its
  /// units and tables are rebuilt.
  bool Elf = false;
  // Started and finished by append around the first debug-info section, fed by the units in
  // between, and taken once in finishFile.
  elfcodec::InfoSiteRecorder InfoSites;
  elfcodec::LineSiteRecorder LineSites;
};

MCCASReader::MCCASReader(raw_ostream &OS, const Triple &Target, const MCSchema &Schema)
    : OS(OS), Target(Target), Schema(Schema), Cache(std::make_unique<Caches>()) {}

// Defined here because deleting the caches through their owning pointer needs the complete type,
// which only this source file has.
MCCASReader::~MCCASReader() = default;

// Passes Assembler as the parent so that isAllowedChild applies its rule for single blocks, and no
// state, so coded symbols and other kinds that need their file return an error. After a failure
// Out may keep part of the block.
Error MCCASReader::materialize(const MCObjectProxy &Block, std::string &Out) {
  return append(Block, Out, BlockKind::Assembler, nullptr);
}

// Collects the bytes first and writes them in one go, so a failed rebuild puts nothing on the
// stream.
Error MCCASReader::materialize(const MCObjectProxy &Block) {
  std::string Out;
  if (Error E = materialize(Block, Out))
    return E;
  OS << Out;
  return Error::success();
}

// Appends the header, then the body in order, then resolves what was noted. The order fixes the
// file offsets: each block lands at the size the string has when its turn comes. Root serves only
// to name the object in errors from finishFile; without it the header is named.
Error MCCASReader::materializeFile(const MCObjectProxy &Header,
                                   std::span<const MCObjectProxy> Body, std::string_view RootData,
                                   std::string &Out, const MCObjectProxy *Root) {
  if (Header.getKind() != BlockKind::Header)
    return Header.makeError("is not the file header");
  // File offsets recorded on the way are offsets into File, which is Out
  // itself when Out starts empty.
  std::string Local;
  std::string &File = Out.empty() ? Out : Local;
  if (Error E = append(Header, File, BlockKind::Assembler, nullptr))
    return E;
  FileState St;
  // The literal is split because E is a hex digit: written as one string, the escape would take it
  // in and no longer end at 7f.
  St.Elf = Header.getPayload().substr(0, 4) == "\x7f" "ELF";
  // A view, not a copy: the root's payload has to stay alive until the load commands have been
  // merged.
  St.RootData = RootData;
  // The body's blocks are those an "mc:group" may hold.
  for (const MCObjectProxy &B : Body)
    if (Error E = append(B, File, BlockKind::Group, &St))
      return E;
  // Has to come last, since it parses the file as a whole and patches bytes at offsets noted by
  // the body's blocks.
  if (Error E = finishFile(Root ? *Root : Header, File, St))
    return E;
  // With a non-empty Out the file was built apart and is added only after success, so a failure
  // leaves Out as it was. An Out that started empty is built in place and may hold a partial file
  // after an error.
  if (&File != &Out)
    Out.append(File);
  return Error::success();
}

Error MCCASReader::materializeObjectFile(const MCObjectProxy &Root) {
  std::string Out;
  if (Error E = materializeObjectFile(Root, Out))
    return E;
  OS << Out;
  return Error::success();
}

// A root's references are the root type (0), the file header (1) and then the body. Its payload
// adds the data that the load commands need and, optionally, the order of the body.
Error MCCASReader::materializeObjectFile(const MCObjectProxy &Root, std::string &Out) {
  if (Root.getKind() != BlockKind::Assembler || !Schema.isRootNode(Root.getObject()))
    return Root.makeError(ErrorKind::InvalidInput, "is not the root of a stored object file");
  Expected<std::vector<MCObjectProxy>> Body = loadObjectBody(Root);
  if (!Body)
    return Body.takeError();
  Expected<RootPayload> Payload = readRootPayload(Root);
  if (!Payload)
    return Payload.takeError();
  // Reference 1 exists at this point, because loadObjectBody refuses a root with fewer than two
  // references.
  Expected<MCObjectProxy> Header = Root.getChild(1);
  if (!Header)
    return Header.takeError();
  if (Header->getKind() != BlockKind::Header)
    return Root.makeError("second reference is " + std::string(Header->getKindString()) +
                          ", not the file header");
  return materializeFile(*Header, *Body, Payload->Data, Out, &Root);
}

// Looks in the reader's own cache first; on a miss append may still find the bytes in the schema's
// caches. The returned view points into the cache and stays valid for the life of the reader.
Expected<std::string_view> MCCASReader::getAbbrevSectionBytes(const MCObjectProxy &Block) {
  auto It = Cache->AbbrevSections.find(Block.getRef());
  if (It != Cache->AbbrevSections.end())
    return std::string_view(It->second);
  // Checked only after a miss, since a block gets into the cache only by passing this test.
  if (Block.getKind() != BlockKind::DebugAbbrevSection)
    return Block.makeError("is not an abbreviation section");
  std::string Bytes;
  if (Error E = append(Block, Bytes, BlockKind::Section, nullptr))
    return E;
  // The view is taken from the string inside the map, not from the local one, which is gone after
  // the return.
  return std::string_view(
      Cache->AbbrevSections.emplace(Block.getRef(), std::move(Bytes)).first->second);
}

namespace {

/// Which kinds may appear below which; anything else is a damaged graph.
bool isAllowedChild(BlockKind Parent, BlockKind Child) {
  using K = BlockKind;
  // The Assembler case lists what is refused, the other cases list what is accepted, and a parent
  // without a case may hold nothing. A new kind is therefore accepted on its own by default, but
  // has to be added by hand below each parent that may hold it.
  switch (Parent) {
  case K::Assembler: // a caller asking for one block: any self-contained block
    return Child != K::DebugAbbrev && Child != K::DebugAbbrevDistinct &&
           Child != K::DebugLineHeader && Child != K::DebugLineSequence &&
           Child != K::DebugLineDistinct && Child != K::DIEData && Child != K::DIEDistinct &&
           Child != K::DIEAddressData && Child != K::LoadCommandDistinct &&
           Child != K::DebugLoc && Child != K::DebugLocDistinct &&
           Child != K::Assembler;
  case K::Group:
    return Child == K::LoadCommand || Child == K::LoadCommands || Child == K::Section ||
           Child == K::Data || Child == K::Padding || Child == K::Relocations ||
           Child == K::RelocationsCoded || Child == K::SymbolTable || Child == K::StringTable ||
           Child == K::SymbolEntriesCoded ||
           Child == K::ElfSectionHeaders || Child == K::ElfRelocationsCoded ||
           // An ELF section that is one block of its own kind.
           Child == K::ElfSymbolPieces || Child == K::DebugInfoSection ||
           Child == K::DebugLineSection || Child == K::DebugLocSection ||
           Child == K::DebugAddressTable || Child == K::DebugAbbrevSection;
  case K::ElfRelocationsCoded:
  case K::ElfSymbolPieces:
    return Child == K::Data || Child == K::Atom;
  case K::ElfSectionHeaders:
    return Child == K::Data;
  case K::DebugAddressTable: // pieces of coded range lists
    return Child == K::Data || Child == K::Atom;
  case K::Section:
    return Child == K::Atom || Child == K::DebugString || Child == K::DebugLineString ||
           Child == K::DebugAbbrevSection || Child == K::DebugLineSection ||
           Child == K::DebugInfoSection || Child == K::DebugData || Child == K::Data ||
           Child == K::DebugLocSection ||
           Child == K::Padding || Child == K::DebugAddressTable;
  case K::Atom: // a run of a section's items
    return Child == K::Data || Child == K::Padding || Child == K::Atom ||
           Child == K::DebugString || Child == K::DebugLineString || Child == K::DebugData;
  case K::SymbolTable:
    return Child == K::SymbolEntries || Child == K::SymbolEntriesCoded ||
           Child == K::ElfSymbolEntriesCoded || Child == K::ElfSymbolPieces;
  case K::StringTable:
    return Child == K::SymbolName || Child == K::DebugString || Child == K::Data ||
           Child == K::Padding;
  case K::DebugInfoSection:
    return Child == K::DIETopLevel || Child == K::DebugData;
  default:
    return false;
  }
}

} // namespace

// Flattens nested atom runs into one sequence and notes where each item starts, relative to Base.
// With Base 64 and items of 16 and 8 bytes, Starts gets 0 and 16, whether or not a run groups the
// items. Padding and strings count as items too, so symbols and calls that name an atom by index
// depend on this exact numbering.
Error MCCASReader::appendAtoms(const MCObjectProxy &Parent,
                               const std::vector<MCObjectProxy> &Children, std::string &Out,
                               size_t Base, std::vector<uint64_t> &Starts, unsigned Depth,
                               FileState *St) {
  for (const MCObjectProxy &C : Children) {
    if (C.getKind() != BlockKind::Atom) {
      // Taken before the item is appended, while the size is still the item's start.
      Starts.push_back(Out.size() - Base);
      if (Error E = append(C, Out, Parent.getKind(), St))
        return E;
      continue;
    }
    // Runs are opened here without going through append, so its parent check has to be repeated
    // for them.
    if (!isAllowedChild(Parent.getKind(), BlockKind::Atom))
      return Parent.makeError(ErrorKind::Corrupt, "holds an mc:atom block " + C.getIDString() +
                                                      ", which does not belong there");
    // Bounds the recursion, so a damaged graph with very deep runs gives an error instead of
    // exhausting the stack.
    if (Depth >= MaxAtomRunDepth)
      return C.makeError(ErrorKind::Corrupt, "atom runs nest deeper than " +
                                                 std::to_string(MaxAtomRunDepth) + " levels");
    Expected<std::vector<MCObjectProxy>> Run = loadPayloadChildren(C);
    if (!Run)
      return Run.takeError();
    // The run itself becomes the parent: its items are checked against what an atom may hold,
    // while Base and Starts remain those of the section.
    if (Error E = appendAtoms(C, *Run, Out, Base, Starts, Depth + 1, St))
      return E;
  }
  return Error::success();
}

// FromPayload picks where the order comes from: the index list in the payload, which can repeat or
// reorder references, or the references themselves, each once.
Error MCCASReader::appendChildren(const MCObjectProxy &Block, std::string &Out,
                                  bool FromPayload, FileState *St) {
  if (FromPayload) {
    Expected<std::vector<MCObjectProxy>> Children = loadPayloadChildren(Block);
    if (!Children)
      return Children.takeError();
    // The atoms of a section: where they start, for the symbols that name
    // them. Each content block is one atom; "mc:atom" runs group them.
    bool Atoms = St && Block.getKind() == BlockKind::Section && !Children->empty() &&
                 ((*Children)[0].getKind() == BlockKind::Atom ||
                  (*Children)[0].getKind() == BlockKind::Data);
    // Only sections note atom starts. Groups and atoms rebuilt on their own just append their
    // children in turn.
    if (Block.getKind() != BlockKind::Section) {
      for (const MCObjectProxy &C : *Children)
        if (Error E = append(C, Out, Block.getKind(), St))
          return E;
      return Error::success();
    }
    std::vector<uint64_t> Starts;
    size_t Base = Out.size();
    if (Error E = appendAtoms(Block, *Children, Out, Base, Starts, 0, St))
      return E;
    // Base works as a file offset here because materializeFile builds the file in a string that
    // starts empty; finishFile finds the entry again through the section's offset.
    if (Atoms)
      St->AtomStarts[Base] = std::move(Starts);
    return Error::success();
  }
  // Used for string tables and debug-info sections, whose payload is not read as a list of
  // children.
  for (size_t I = 0; I < Block.getNumReferences(); ++I) {
    Expected<MCObjectProxy> C = Block.getChild(I);
    if (!C)
      return C.takeError();
    if (Error E = append(*C, Out, Block.getKind(), St))
      return E;
  }
  return Error::success();
}

// Joins the children into a coded stream that a decoder reads afterwards. No state is passed,
// since positions in the stream are not file offsets and must not be noted as such.
Error MCCASReader::appendPieces(const MCObjectProxy &Block, std::string &Stream) {
  for (size_t I = 0; I < Block.getNumReferences(); ++I) {
    Expected<MCObjectProxy> C = Block.getChild(I);
    if (!C)
      return C.takeError();
    if (Error E = append(*C, Stream, Block.getKind(), nullptr))
      return E;
  }
  return Error::success();
}

// Rebuilds the load commands from shared templates, held by reference, and the fields particular
// to this object, which come from the root's data.
Error MCCASReader::appendLoadCommands(const MCObjectProxy &Block, std::string &Out,
                                      FileState *St) {
  // The references are the templates; the distinct data is the root's.
  if (!St)
    return Block.makeError(ErrorKind::Unsupported, "holds load commands whose fields the object's "
                                                   "root holds: rebuilt only with the whole file");
  std::vector<std::string_view> Templates;
  std::vector<MCObjectProxy> Keep;
  // Total size that header and templates should come to: a 32-byte header with templates of 72 and
  // 24 bytes gives 128.
  uint64_t Size = macho::HeaderSize;
  for (size_t I = 0; I < Block.getNumReferences(); ++I) {
    Expected<MCObjectProxy> T = Block.getChild(I);
    if (!T)
      return T.takeError();
    if (T->getKind() != BlockKind::LoadCommand)
      return Block.makeError("reference " + std::to_string(I) + " is " +
                             std::string(T->getKindString()) + ", not a load command");
    Keep.push_back(*T);
    Size += T->getPayload().size();
  }
  // The views are taken only after Keep has stopped growing, so no proxy moves once its payload
  // has been viewed.
  for (const MCObjectProxy &T : Keep)
    Templates.push_back(T.getPayload());
  uint8_t Flags = 0;
  std::string_view Calls;
  if (Error E = machocodec::mergeLoadCommands(St->RootData, Templates, Size, Out, Flags, Calls))
    return Block.wrapError({}, std::move(E));
  St->CommandFlags = Flags;
  // Calls carries coded local calls only when this flag is set, so it is not decoded otherwise.
  if (Flags & machocodec::LocalCallSites)
    if (Error E = fixups::decodeLocalCalls(Calls, St->LocalCalls))
      return Block.wrapError({}, std::move(E));
  return Error::success();
}

// Resolves what the blocks left open, in an order that matters: header fields first, as parsing
// needs them, then relocations and symbols, then field contents, and local calls last. The ELF
// part returns at its end; the rest is for Mach-O. A file with nothing noted comes back unchanged.
Error MCCASReader::finishFile(const MCObjectProxy &Named, std::string &Out, FileState &St) {
  if (St.ElfFlags & elfcodec::ShoffAtTable) {
    // The header holds 0 for the table's offset, which the rebuild knows.
    if (Out.size() < elf::HeaderSize ||
        coding::readLE(std::string_view(Out).substr(elfcodec::ShoffField, elfcodec::ShoffSize)))
      return Named.makeError(ErrorKind::Corrupt, "the section header table says the header holds "
                                                "its offset as 0, but the header holds another");
    // Writes the offset in little-endian order: 0x1234 becomes 34 12 followed by zeros.
    for (size_t I = 0; I < elfcodec::ShoffSize; ++I)
      Out[elfcodec::ShoffField + I] = static_cast<char>(St.ElfSectionHeadersAt >> (8 * I));
  }
  if ((St.ElfFlags & (elfcodec::ResolvedDebugFields | elfcodec::LocalCallSites |
                      elfcodec::FrameEntriesNormalized)) ||
      !St.ElfFieldRelocations.empty() || !St.ElfSiteRelocations.empty()) {
    // Relocations coded against the DWARF fields they relocate take their
    // addends from the stored (resolved) fields; then the fields are cleared
    // as the object has them.
    Expected<elf::File> F = elf::parseFile(Out, "rebuilt object");
    // Comes after the patch above, because the section headers are found through that header
    // field.
    if (!F)
      return Named.wrapError({}, F.takeError());
    // Counts the relocation sections resolved, to be compared below with the number noted while
    // the body was appended.
    size_t Completed = 0;
    // Only relocation sections change below: the debug info's fields are
    // read once for all of them.
    std::optional<elfcodec::DebugInfoFields> InfoFields = St.InfoSites.take(*F, Out);
    std::optional<std::vector<elfcodec::FieldSite>> LineSites = St.LineSites.take(*F, Out);
    // Section 0 is the reserved null entry of an ELF section table.
    for (uint32_t I = 1; I < F->Sections.size(); ++I) {
      const elf::Section &S = F->Sections[I];
      // Sections are matched by file offset, so type and file bytes are tested first: a section
      // without contents could have the same offset as a real one.
      auto Sited = S.Type == elf::SHT_RELA && S.hasFileBytes()
                       ? St.ElfSiteRelocations.find(S.Offset)
                       : St.ElfSiteRelocations.end();
      if (Sited != St.ElfSiteRelocations.end()) {
        std::optional<elfcodec::SiteContext> Sites = elfcodec::siteContext(
            *F, I, Out, &InfoFields, LineSites ? &*LineSites : nullptr);
        // The decoder writes the noted number of entries in place, so that number has to equal
        // what the section header gives. At 24 bytes an entry, a section of 240 bytes must have
        // been noted with 10.
        if (!Sites || Sited->second.second != S.Size / elf::RelaSize)
          return Named.makeError(ErrorKind::Corrupt,
                                "relocations coded against their field sites do not match the "
                                "RELA section at offset " + std::to_string(S.Offset));
        // Overwrites the zeros that append reserved, without moving any other byte of the file.
        if (Error E = elfcodec::decodeRelocationsAtSites(Sited->second.first,
                                                         Sited->second.second, *Sites,
                                                         Out.data() + S.Offset))
          return Named.wrapError("relocation section at offset " + std::to_string(S.Offset),
                                std::move(E));
        ++Completed;
        continue;
      }
      // Leaves alone the sections whose relocations append already finished, and those that are
      // not RELA.
      if (S.Type != elf::SHT_RELA || !S.hasFileBytes() ||
          std::find(St.ElfFieldRelocations.begin(), St.ElfFieldRelocations.end(), S.Offset) ==
              St.ElfFieldRelocations.end())
        continue;
      std::optional<elfcodec::FieldAddend> Field = elfcodec::fieldAddends(*F, I, Out);
      if (!Field)
        return Named.makeError(ErrorKind::Corrupt, "relocations coded against their fields "
                                                  "relocate no DWARF section");
      // Reads addends out of the resolved debug fields, so those fields must still have their
      // stored values here.
      elfcodec::predictAddends(Out.data() + S.Offset, S.Size / elf::RelaSize, &*Field);
      ++Completed;
    }
    // An offset noted by append that no RELA section starts at leaves Completed short, for example
    // 2 of 3, and those entries would stay half decoded.
    if (Completed != St.ElfFieldRelocations.size() + St.ElfSiteRelocations.size())
      return Named.makeError(ErrorKind::Corrupt, "relocations coded against their fields are not "
                                                "where the section headers put a RELA section");
    // Must follow the loop: once the fields are cleared, the addends can no longer be derived from
    // them.
    if (St.ElfFlags & elfcodec::ResolvedDebugFields)
      elfcodec::clearDebugFields(*F, Out);
    if (St.ElfFlags & elfcodec::FrameEntriesNormalized)
      for (uint32_t I : elfcodec::frameSections(*F))
        fixups::transformFrameEntries(Out, F->Sections[I].Offset, F->Sections[I].Size, false);
    // One list per section, in the order of the section table. Sections without file bytes keep an
    // empty list, even if their offset equals that of a section with atoms.
    std::vector<std::vector<uint64_t>> Atoms(F->Sections.size());
    for (size_t I = 0; I < F->Sections.size(); ++I) {
      auto It = St.AtomStarts.find(F->Sections[I].Offset);
      if (F->Sections[I].hasFileBytes() && It != St.AtomStarts.end())
        Atoms[I] = It->second;
    }
    // Fills in the displacements that are stored as 0. Calls name their targets by atom, which is
    // why the atom starts are gathered first.
    if (!fixups::restoreLocalCalls(Out, elfcodec::codeSections(Out, *F, Atoms), St.LocalCalls))
      return Named.makeError(ErrorKind::Corrupt, "a local call lies outside its code section or "
                                                "names a missing atom");
    return Error::success();
  }
  bool Normalized = St.CommandFlags & machocodec::NormalizedContents;
  // Spares the parse when no note needs it.
  if (!St.Symbols && !Normalized && St.LocalCalls.empty())
    return Error::success();
  // The coded symbols are still zeros at this moment, so the symbol values in F are not usable
  // until they are filled in below.
  Expected<macho::File> F = macho::parseFile(Out, "rebuilt object");
  if (!F)
    return Named.wrapError({}, F.takeError());
  machocodec::SectionAtoms Atoms(F->Sections.size());
  for (size_t I = 0; I < F->Sections.size(); ++I) {
    const macho::Section &S = F->Sections[I];
    auto It = St.AtomStarts.find(S.Offset);
    // An empty or zero-fill section can carry the same offset as its neighbour and must not pick
    // up that section's atoms.
    if (!S.isZeroFill() && S.Size > 0 && It != St.AtomStarts.end())
      Atoms[I] = It->second;
  }
  if (St.Symbols) {
    std::string Entries;
    if (Error E = machocodec::decodeSymbols(St.Symbols->getPayload(), *F, Atoms, Entries))
      return St.Symbols->wrapError({}, std::move(E));
    // The decoded entries must make up exactly the number of symbols the load command declares: 10
    // symbols at 16 bytes need 160 bytes. The last test keeps the copy below inside the file.
    if (!F->SymOff || Entries.size() != F->Symbols.size() * macho::NListSize ||
        St.SymbolsAt + Entries.size() > Out.size())
      return St.Symbols->makeError("symbols do not fit where the symbol table command puts them");
    std::memcpy(Out.data() + St.SymbolsAt, Entries.data(), Entries.size());
    // Brings F up to date with the decoded entries, for the fixups below. The value is the last 8
    // of an entry's 16 bytes, so that of symbol 2 is read at 2 * 16 + 8 = 40.
    for (size_t I = 0; I < F->Symbols.size(); ++I)
      F->Symbols[I].Value =
          coding::readLE(std::string_view(Entries).substr(I * macho::NListSize + 8, 8));
  }
  if (Normalized) {
    // Hints were noted by the file offset of the relocation entries and are put in section order
    // here. Sections without relocations are skipped, as their offset says nothing.
    fixups::TargetHints Hints(F->Sections.size());
    for (size_t I = 0; I < F->Sections.size(); ++I) {
      auto It = St.Hints.find(F->Sections[I].RelOff);
      if (F->Sections[I].NReloc && It != St.Hints.end())
        Hints[I] = It->second;
    }
    // Needs symbol values, atoms and hints together, so it cannot run any earlier.
    fixups::transformFixups(Out, *F, Atoms, Hints, false);
  }
  if (!fixups::restoreLocalCalls(Out, fixups::codeSections(Out, *F, Atoms), St.LocalCalls))
    return Named.makeError(ErrorKind::Corrupt, "a local call lies outside its section or names "
                                              "a missing atom");
  return Error::success();
}

// Rebuilds a line table, a location list section or an abbreviation section by merging two
// streams: the distinct data in child 0 and the joined payloads of the other children.
Error MCCASReader::appendTable(const MCObjectProxy &Block, std::string &Out, BlockKind Kind,
                               FileState *St) {
  using K = BlockKind;
  bool Line = Kind == K::DebugLineSection, Loc = Kind == K::DebugLocSection;
  Expected<std::vector<MCObjectProxy>> Children = loadPayloadChildren(Block);
  if (!Children)
    return Children.takeError();
  // A table kept as raw bytes has a single DebugData child and needs no merging.
  if (Children->size() == 1 && (*Children)[0].getKind() == K::DebugData) {
    Out.append((*Children)[0].getPayload());
    return Error::success();
  }
  K DistinctKind = Line  ? K::DebugLineDistinct
                   : Loc ? K::DebugLocDistinct
                         : K::DebugAbbrevDistinct;
  if (Children->empty() || (*Children)[0].getKind() != DistinctKind)
    return Block.makeError("first child is not the " + std::string(getKindName(DistinctKind)) +
                           " block");
  std::string Main;
  std::vector<size_t> Pieces;
  // In a line table child 1 must be the header and all later ones sequences; the two other table
  // types take one kind throughout.
  for (size_t I = 1; I < Children->size(); ++I) {
    K CK = (*Children)[I].getKind();
    bool Ok = Line  ? (I == 1 ? CK == K::DebugLineHeader : CK == K::DebugLineSequence)
              : Loc ? CK == K::DebugLoc
                    : CK == K::DebugAbbrev;
    if (!Ok)
      return Block.makeError("child " + std::to_string(I) + " has kind " +
                             std::string(getKindName(CK)));
    // Notes where each piece begins, so that the cursor can check the borders: pieces of 10, 6 and
    // 4 bytes give 0, 10 and 16.
    Pieces.push_back(Main.size());
    Main.append((*Children)[I].getPayload());
  }
  std::string_view DistinctBytes = (*Children)[0].getPayload();
  // Location lists: the distinct data starts with the DWARF version (5 for
  // the unit-based section, 4 for the older one).
  uint8_t LocVersion = 0;
  if (Loc) {
    // Empty data reads as version 0 and is refused, so the prefix removed below is there.
    LocVersion = DistinctBytes.empty() ? 0 : static_cast<uint8_t>(DistinctBytes[0]);
    if (LocVersion != 4 && LocVersion != 5)
      return Block.makeError("location lists of an unknown version");
    DistinctBytes.remove_prefix(1);
  }
  // An ELF file's line tables tell their sites as they are rebuilt.
  std::vector<elfcodec::FieldSite> Sites;
  uint64_t Start = Out.size();
  elfcodec::LineSiteCursor<MergeCursor> Cur(Start, Sites, Main, DistinctBytes, Out,
                                            std::move(Pieces));
  // Sites are noted only for a line table inside a whole ELF file. In the other cases the cast to
  // the base cursor selects the same coding without the recording.
  bool Record = Line && St && St->Elf;
  Error E = Record ? codeLineTable(Cur)
            : Line ? codeLineTable(static_cast<MergeCursor &>(Cur))
            : Loc  ? codeLocationLists(static_cast<MergeCursor &>(Cur), LocVersion == 5)
                   : codeAbbrevSection(static_cast<MergeCursor &>(Cur));
  Cur.finishOutput();
  if (E)
    return Block.wrapError({}, std::move(E));
  if (Record)
    St->LineSites.table(Start, Out.size(), std::move(Sites));
  // Success of the coder is not enough: both streams must be used up and the pieces must end where
  // their contents do, or the children do not belong together.
  if (!Cur.consumedAll())
    return Block.makeError("children hold bytes past the end of the rebuilt data, or a piece "
                           "does not end where its contents do");
  return Error::success();
}

// Appends one block, and whatever it holds, to the end of Out. For a whole file Out.size() on
// entry is the block's file offset, and the cases below rely on that when they note positions. A
// failure can leave partial output behind.
Error MCCASReader::append(const MCObjectProxy &Block, std::string &Out, BlockKind Parent,
                          FileState *St) {
  using K = BlockKind;
  K Kind = Block.getKind();
  if (!isAllowedChild(Parent, Kind))
    return Block.makeError("cannot appear below an " + std::string(getKindName(Parent)) +
                           " block");
  std::string_view P = Block.getPayload();
  switch (Kind) {
  case K::Header:
    // A Mach-O header is 32 bytes, an ELF header 64.
    if (P.size() != (P.substr(0, 4) == "\x7f" "ELF" ? 64u : 32u))
      return Block.makeError("header of " + std::to_string(P.size()) + " bytes, not " +
                             (P.substr(0, 4) == "\x7f" "ELF" ? "64" : "32"));
    Out.append(P);
    return Error::success();
  case K::LoadCommand: case K::Data: case K::Relocations: case K::SymbolEntries:
  case K::DebugData:
    // These kinds are copied as they stand; a reference would be content that the copy silently
    // drops.
    if (Block.getNumReferences() != 0)
      return Block.makeError("raw bytes block has references");
    Out.append(P);
    return Error::success();
  case K::SymbolName: case K::DebugString: case K::DebugLineString:
    // Strings are stored without their terminator, which is added below: a payload of 3 bytes
    // gives 4. A NUL inside would turn one string into two and shift what follows.
    if (P.find('\0') != std::string_view::npos)
      return Block.makeError("string holds a NUL byte");
    Out.append(P);
    Out.push_back('\0');
    return Error::success();
  case K::Padding: {
    size_t Pos = 0;
    std::optional<uint32_t> Len = decodeVBR8(P, Pos);
    // The payload is the length and nothing else, so leftover bytes are an error as well.
    if (!Len || Pos != P.size())
      return Block.makeError("vbr8 missing bytes or extra bytes in the padding length");
    Out.append(*Len, '\0');
    return Error::success();
  }
  case K::LoadCommands:
    return appendLoadCommands(Block, Out, St);
  case K::RelocationsCoded: {
    std::vector<uint64_t> Hints;
    // Taken before decoding, because finishFile looks the hints up by the offset of a section's
    // first relocation entry.
    size_t At = Out.size();
    if (Error E = machocodec::decodeRelocations(P, Out, Hints))
      return Block.wrapError({}, std::move(E));
    if (St)
      St->Hints[At] = std::move(Hints);
    return Error::success();
  }
  case K::SymbolEntriesCoded: {
    // The state has room for one coded symbol table, so a second one in the same file is refused
    // too.
    if (!St || St->Symbols)
      return Block.makeError(ErrorKind::Unsupported,
                             "coded symbols can only be rebuilt with their whole object file");
    // Only the count is read now. The entries depend on sections and atoms that may not have been
    // appended yet.
    Expected<uint64_t> N = machocodec::codedSymbolCount(P);
    if (!N)
      return Block.wrapError({}, N.takeError());
    St->Symbols = Block;
    St->SymbolsAt = Out.size();
    // Reserves the full size, 16 bytes an entry, so that the blocks after the symbols land at
    // their right offsets.
    Out.append(*N * macho::NListSize, '\0');
    return Error::success();
  }
  // The payload is decoded together with a layout stream joined from the children. Outside a whole
  // file the headers are still rebuilt, but the flags and calls they carry are dropped.
  case K::ElfSectionHeaders: {
    uint8_t Flags = 0;
    std::string_view Calls;
    std::string Layout;
    if (Error E = appendPieces(Block, Layout))
      return E;
    size_t Start = Out.size();
    if (Error E = elfcodec::decodeSectionHeaders(P, Layout, Out, Flags, Calls))
      return Block.wrapError({}, std::move(E));
    if (St) {
      St->ElfFlags = Flags;
      // Where the table starts is known only here; finishFile writes it into the file header if
      // the flags ask for that.
      St->ElfSectionHeadersAt = Start;
      if (Flags & elfcodec::LocalCallSites)
        if (Error E = fixups::decodeLocalCalls(Calls, St->LocalCalls))
          return Block.wrapError({}, std::move(E));
    }
    return Error::success();
  }
  // The payload holds a flag byte and the entry count, and the coded entries are in the children.
  // The flags decide how much can be done now: everything, all but the addends, or nothing until
  // the file is complete.
  case K::ElfRelocationsCoded: {
    std::string Stream;
    if (Error E = appendPieces(Block, Stream))
      return E;
    coding::Reader R(P);
    uint8_t Flags;
    uint64_t Count;
    // AtFieldSites counts only together with FieldAddends, so it is refused alone, as is any value
    // above the two combined. Bytes after the count are an error.
    if (!R.byte(Flags) || !R.uleb(Count) || !R.atEnd() ||
        Flags > (elfcodec::FieldAddends | elfcodec::AtFieldSites) ||
        Flags == elfcodec::AtFieldSites)
      return Block.makeError(ErrorKind::Corrupt, "bad flags or count of coded relocations");
    size_t At = Out.size();
    if (Flags & elfcodec::AtFieldSites) {
      if (!St)
        return Block.makeError("relocations coded against their field sites can only be "
                               "rebuilt with their whole object file");
      // A run codes many entries in a byte: the bound is the one padding has.
      if (Count > UINT32_MAX / elf::RelaSize)
        return Block.makeError(ErrorKind::Corrupt, "relocations: " + std::to_string(Count) +
                                                       " entries are more than a section holds");
      // Zeros keep later file offsets right while the codes wait for finishFile, which checks the
      // count against the section header before it decodes.
      Out.append(Count * elf::RelaSize, '\0');
      St->ElfSiteRelocations[At] = {std::move(Stream), Count};
      return Error::success();
    }
    if (Error E = elfcodec::decodeRelocations(Stream, Count, Out))
      return Block.wrapError({}, std::move(E));
    // Without this flag the addends do not depend on debug fields, so the entries are finished
    // here and may be rebuilt without their file.
    if (!(Flags & elfcodec::FieldAddends)) {
      elfcodec::predictAddends(Out.data() + At, Count, nullptr);
      return Error::success();
    }
    if (!St)
      return Block.makeError("relocations coded against their fields can only be rebuilt with "
                             "their whole object file");
    // The entries are in place except for their addends, which finishFile completes once the debug
    // sections can be read.
    St->ElfFieldRelocations.push_back(At);
    return Error::success();
  }
  case K::ElfSymbolEntriesCoded:
    if (Error E = elfcodec::decodeSymbolsWhole(P, Out))
      return Block.wrapError({}, std::move(E));
    return Error::success();
  // Unlike the kind above, the payload holds just the count and the coded entries are spread over
  // the children.
  case K::ElfSymbolPieces: {
    std::string Stream;
    if (Error E = appendPieces(Block, Stream))
      return E;
    coding::Reader R(P);
    uint64_t Count;
    if (!R.uleb(Count) || !R.atEnd())
      return Block.makeError(ErrorKind::Corrupt, "bad count of coded symbols");
    if (Error E = elfcodec::decodeSymbols(Stream, Count, Out))
      return Block.wrapError({}, std::move(E));
    return Error::success();
  }
  case K::DebugAddressTable: {
    // A small table can sit in the payload alone; with references, the payload is only the start
    // of the coded stream.
    if (Block.getNumReferences() == 0) {
      if (Error E = addrtables::decodeAddressTable(P, Out))
        return Block.wrapError({}, std::move(E));
      return Error::success();
    }
    // The coded contents after the payload's header, in pieces.
    std::string Coded(P);
    if (Error E = appendPieces(Block, Coded))
      return E;
    if (Error E = addrtables::decodeAddressTable(Coded, Out))
      return Block.wrapError({}, std::move(E));
    return Error::success();
  }
  // These kinds list their children in the payload, while a string table takes its references in
  // stored order.
  case K::Group: case K::Section: case K::Atom: case K::SymbolTable:
    return appendChildren(Block, Out, true, St);
  case K::StringTable:
    return appendChildren(Block, Out, false, St);
  case K::DebugInfoSection: {
    // The first debug-info section of an ELF file: its units tell their
    // field sites as they are rebuilt.
    bool Record = St && St->Elf && !St->InfoSites.started();
    if (Record)
      St->InfoSites.start(Out.size());
    // The result is held back instead of returned at once, so that the recorder is closed after a
    // failure too.
    Error E = appendChildren(Block, Out, false, St);
    if (Record)
      St->InfoSites.finish(Out.size());
    return E;
  }
  case K::DebugLocSection:
    return appendTable(Block, Out, Kind, St);
  case K::DebugAbbrevSection: case K::DebugLineSection: {
    // Abbreviation sections are shared by most units of a build: rebuilt
    // once per schema.
    bool Line = Kind == K::DebugLineSection;
    std::shared_ptr<const std::string> Known;
    // Only abbreviation sections take this way out. A line table is always rebuilt, since its
    // sites have to be noted at their place in the current file.
    if (!Line && (Known = Schema.getCaches().findAbbrevSection(Block.getRef()))) {
      Out.append(*Known);
      return Error::success();
    }
    size_t Start = Out.size();
    if (Error E = appendTable(Block, Out, Kind, St))
      return E;
    // Stored only after a full success, and cut out from Start on, because Out may already hold
    // other parts of the file.
    if (!Line)
      Schema.getCaches().addAbbrevSection(
          Block.getRef(), std::make_shared<const std::string>(Out.substr(Start)));
    return Error::success();
  }
  // Units are decoded with an abbreviation table that Lookup finds in three steps: the reader's
  // own map, the schema's caches shared with other readers, and finally a parse of the section's
  // bytes, whose result goes into both.
  case K::DIETopLevel: {
    auto Lookup = [&](const MCObjectProxy &AbbrevBlock,
                      uint64_t Offset) -> Expected<const diecodec::AbbrevTable *> {
      auto Key = std::make_pair(AbbrevBlock.getRef().getInternalRef(), Offset);
      auto It = Cache->AbbrevTables.find(Key);
      if (It != Cache->AbbrevTables.end())
        return It->second.get();
      bool Found;
      std::shared_ptr<const diecodec::AbbrevTable> T =
          Schema.getCaches().findAbbrevs(AbbrevBlock.getRef(), Offset, Found);
      if (!T) {
        Expected<std::string_view> Bytes = getAbbrevSectionBytes(AbbrevBlock);
        if (!Bytes)
          return Bytes.takeError();
        Expected<AbbrevSet> Set = parseAbbrevSet(*Bytes, Offset);
        if (!Set)
          return Set.takeError();
        T = std::make_shared<const diecodec::AbbrevTable>(
            diecodec::makeAbbrevTable(std::move(*Set)));
        Schema.getCaches().addAbbrevs(AbbrevBlock.getRef(), Offset, T);
      }
      // The raw pointer stays valid because the map's entry shares ownership of the table and is
      // not removed while the reader lives.
      return Cache->AbbrevTables.emplace(Key, std::move(T)).first->second.get();
    };
    // Field sites are passed on only while the recorder is open, which is inside the first
    // debug-info section of an ELF file.
    return decodeUnit(Block, Lookup, nullptr, Out,
                      St && St->InfoSites.recording() ? &St->InfoSites : nullptr);
  }
  // Parts of a merged table, such as DebugLineHeader, do not get this far: isAllowedChild refuses
  // them, and appendTable reads their payloads directly.
  default:
    return Block.makeError(ErrorKind::Unsupported, "cannot be rebuilt on its own");
  }
}

} // namespace vorn::mccasformats::v1
