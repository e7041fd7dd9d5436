#include "ElfIngest.h"

#include "BlockBuilder.h"
#include "DebugSectionBuilder.h"
#include "IngestSplit.h"
#include "Coding.h"
#include "ElfCodec.h"
#include "ElfSiteRelocations.h"
#include "Fixups.h"
#include "vorn/mccas/MCCASReader.h"
#include "vorn/mccas/MCObjectProxy.h"

namespace vorn::mccasformats::v1 {

namespace {

class ElfIngester {
public:
  ElfIngester(MCSchema &Schema, const elf::File &F, std::string_view Name)
      : F(F), Name(Name), Blocks(Schema, Name), Debug(Blocks) {}

  Expected<cas::ObjectProxy> run();

private:
  bool transforms() const { return transformsContents(Mode); }
  /// Whether the header of split Split is stored with e_shoff 0, the coded
  /// section header table saying it is the table's offset.
  bool shoffAtTable(IngestSplit Split) const;
  bool shoffAtTable() const { return shoffAtTable(Mode); }
  /// The header block of split Split.
  std::string header(IngestSplit Split) const;
  /// The bytes sections are split from: the file, or its copy with the
  /// DWARF fields resolved and the local calls' displacements cleared.
  std::string_view image() const {
    return Resolved || !LocalCalls.empty() || FramesNormalized ? std::string_view(Image)
                                                               : F.Bytes;
  }
  std::string_view contents(const elf::Section &S) const {
    return S.hasFileBytes() ? image().substr(S.Offset, S.Size) : std::string_view();
  }
  /// Stores the entry codes C as a block of kind K with Payload, its
  /// references the content-cut pieces of the codes.
  Expected<cas::ObjectRef> storePieces(const elfcodec::CodedEntries &C, BlockKind K,
                                       std::string_view Payload);
  void prepare();
  Expected<FileBody> buildBody();
  Expected<cas::ObjectRef> buildRange(const elf::FileRange &R);
  Expected<cas::ObjectRef> buildSection(uint32_t Index);
  Expected<cas::ObjectRef> buildSymbols(std::string_view Bytes);
  Expected<cas::ObjectRef> buildRelocations(uint32_t Index, std::string_view Bytes);
  /// Where the atoms of a section start: its start, every symbol defined in
  /// it (so that each function and datum is an atom even without a section
  /// of its own), each string of a string-merging section and each record of
  /// the exception frames.
  std::vector<uint64_t> atomCuts(uint32_t Index) const;

  const elf::File &F;
  std::string_view Name;
  BlockBuilder Blocks;
  DebugSectionBuilder Debug;
  IngestSplit Mode = IngestSplit::Full;
  /// Whether Image holds the file with the DWARF fields resolved.
  bool Resolved = false;
  std::string Image;
  /// The debug info's field sites, read once for every relocation section
  /// that needs them (Image changes from attempt to attempt: reset then).
  std::optional<elfcodec::DebugInfoFields> InfoFields;
  /// Symbol offsets inside each section, sorted.
  std::vector<std::vector<uint64_t>> SymbolOffsets;
  /// Calls within a code section whose displacements Image holds as 0.
  std::vector<fixups::LocalCall> LocalCalls;
  /// Whether Image holds the frame entries' CIE pointers normalized.
  bool FramesNormalized = false;
};

void ElfIngester::prepare() {
  Blocks.reset();
  Blocks.setCheckParts(Mode != IngestSplit::Full);
  Blocks.setImplicitOrder(true);
  Resolved = false;
  FramesNormalized = false;
  InfoFields.reset();
  LocalCalls.clear();
  Debug.reset(static_cast<uint64_t>(Mode) + 0x100);
  // A relocatable object leaves the string offsets of its debug info 0 (the
  // relocations hold them; storedOffsetKind keeps them so when resolving).
  Debug.setStringOffsetsZero(true);
  // The section header table says which section each block of the body is.
  Debug.setSectionsUnwrapped(Mode != IngestSplit::Verbatim);
  // A piece costs a store record: about one in 64 lists ends one (a rebuild
  // with one function changed rewrites a piece or two either way).
  Debug.setLocationListCutMask(63);
  Debug.setStringRunBits(8);
  Debug.setAbbrevCutMask(15);
  // Names of far references' blocks make a first store larger (about 1.5%
  // of the raw bytes here) and spared little in rebuilds of these objects.
  Debug.setFarReferencesNamed(false);
  SymbolOffsets.assign(F.Sections.size(), {});
  for (const elf::Symbol &S : F.Symbols) {
    if (S.Section == 0 || S.getType() == elf::STT_SECTION)
      continue;
    SymbolOffsets[S.Section].push_back(S.Value);
    // Line tables of a relocatable object hold addresses relative to each
    // function's section: a function entry is its offset there.
    if (S.getType() == elf::STT_FUNC)
      Debug.functionEntries().push_back(S.Value);
  }
  for (std::vector<uint64_t> &Offsets : SymbolOffsets)
    normalizeCuts(Offsets);
  normalizeCuts(Debug.functionEntries());
  if (transforms()) {
    Image.assign(F.Bytes);
    Resolved = elfcodec::resolveDebugFields(F, Image, false);
    if (!Resolved)
      Image.assign(F.Bytes);
    // Code sections are split at the same cuts below (their cuts do not
    // depend on their bytes).
    std::vector<std::vector<uint64_t>> Atoms(F.Sections.size());
    for (uint32_t I = 1; I < F.Sections.size(); ++I)
      if ((F.Sections[I].Flags & elf::SHF_EXECINSTR) && F.Sections[I].hasFileBytes())
        Atoms[I] = atomCuts(I);
    LocalCalls = fixups::takeLocalCalls(Image, elfcodec::codeSections(Image, F, Atoms));
    for (uint32_t I : elfcodec::frameSections(F))
      FramesNormalized |=
          fixups::transformFrameEntries(Image, F.Sections[I].Offset, F.Sections[I].Size, true) > 0;
  }
}

bool ElfIngester::shoffAtTable(IngestSplit Split) const {
  if (!transformsContents(Split))
    return false;
  uint64_t Shoff = coding::readLE(F.Bytes.substr(elfcodec::ShoffField, elfcodec::ShoffSize));
  for (const elf::FileRange &R : F.Ranges)
    if (R.Kind == elf::FileRange::SectionHeaders)
      return R.Begin == Shoff && Shoff != 0;
  return false;
}

std::string ElfIngester::header(IngestSplit Split) const {
  std::string H(F.Bytes.substr(0, elf::HeaderSize));
  if (shoffAtTable(Split))
    std::fill_n(H.begin() + elfcodec::ShoffField, elfcodec::ShoffSize, '\0');
  return H;
}

std::vector<uint64_t> ElfIngester::atomCuts(uint32_t Index) const {
  const elf::Section &S = F.Sections[Index];
  std::string_view Bytes = contents(S);
  std::vector<uint64_t> Cuts{0};
  for (uint64_t Off : SymbolOffsets[Index])
    if (Off > 0 && Off < Bytes.size())
      Cuts.push_back(Off);
  if ((S.Flags & elf::SHF_MERGE) && (S.Flags & elf::SHF_STRINGS) && S.EntSize <= 1)
    appendStringCuts(Bytes, Cuts);
  if (S.Name == ".eh_frame")
    appendFrameRecordCuts(Bytes, Cuts);
  normalizeCuts(Cuts);
  return Cuts;
}

Expected<cas::ObjectRef> ElfIngester::buildSymbols(std::string_view Bytes) {
  auto Store = [&]() -> Expected<cas::ObjectRef> {
    if (!transforms())
      return Blocks.store(BlockKind::SymbolEntries, Bytes);
    // The whole-file check proves the coding, as for relocations.
    elfcodec::CodedEntries C = elfcodec::encodeSymbols(Bytes);
    std::string Payload;
    coding::putULEB(C.EntryEnds.size(), Payload);
    return storePieces(C, BlockKind::ElfSymbolPieces, Payload);
  };
  Expected<cas::ObjectRef> Entries = Store();
  if (!Entries || transforms())
    return Entries; // the file body lists coded entries directly
  RefList L;
  L.add(*Entries);
  return Blocks.store(BlockKind::SymbolTable, L);
}

namespace {

/// Relocation and symbol entries are cut into pieces where the codes of the
/// last few entries say (one in 64 on average, at least 16 entries a piece),
/// so that an unchanged stretch of code or DWARF codes to the same pieces.
constexpr size_t MinPiece = 16;
bool endsPiece(std::string_view LastCodes) {
  uint64_t H = coding::contentHash(LastCodes);
  H ^= H >> 29;
  H *= 0xbf58476d1ce4e5b9ull;
  H ^= H >> 32;
  return (H >> 58) == 63;
}

} // namespace

Expected<cas::ObjectRef> ElfIngester::buildRelocations(uint32_t Index, std::string_view Bytes) {
  if (!transforms())
    return Blocks.store(BlockKind::Relocations, Bytes);
  std::optional<elfcodec::FieldAddend> Field;
  if (Resolved)
    Field = elfcodec::fieldAddends(F, Index, Image);
  const elfcodec::FieldAddend *FieldPtr = Field ? &*Field : nullptr;
  uint8_t Flags = Field ? elfcodec::FieldAddends : 0;
  std::optional<elfcodec::SiteContext> Sites;
  if (Field)
    Sites = elfcodec::siteContext(F, Index, Image, &InfoFields);
  if (Sites)
    Flags |= elfcodec::AtFieldSites;
  elfcodec::CodedEntries C = Sites ? elfcodec::encodeRelocationsAtSites(Bytes, *Sites)
                                   : elfcodec::encodeRelocations(Bytes, FieldPtr);
  // The whole-file check proves the coding; a file it fails for is split
  // again with the entries verbatim.
  std::string Payload;
  Payload.push_back(static_cast<char>(Flags));
  coding::putULEB(Bytes.size() / elf::RelaSize, Payload);
  return storePieces(C, BlockKind::ElfRelocationsCoded, Payload);
}

Expected<cas::ObjectRef> ElfIngester::storePieces(const elfcodec::CodedEntries &C, BlockKind K,
                                                  std::string_view Payload) {
  size_t N = C.EntryEnds.size();
  std::vector<BlockBuilder::RunItem> Pieces;
  size_t Start = 0, StartEntry = 0;
  for (size_t I = 0; I < N; ++I) {
    size_t Window = I >= 3 ? C.EntryEnds[I - 3] : 0;
    bool Last = I + 1 == N;
    if (!Last && !C.ChosenCuts &&
        (I + 1 - StartEntry < MinPiece ||
         !endsPiece(std::string_view(C.Stream).substr(Window, C.EntryEnds[I] - Window))))
      continue;
    std::string_view Piece = std::string_view(C.Stream).substr(Start, C.EntryEnds[I] - Start);
    // Not storeRaw: that remembers its bytes, and these die with C.
    Expected<cas::ObjectRef> Ref = Blocks.store(BlockKind::Data, Piece);
    if (!Ref)
      return Ref.takeError();
    Pieces.push_back({*Ref, coding::contentHash(Piece)});
    Start = C.EntryEnds[I];
    StartEntry = I + 1;
  }
  if (Error E = Blocks.groupRuns(Pieces))
    return E;
  std::vector<cas::ObjectRef> Refs;
  for (const BlockBuilder::RunItem &P : Pieces)
    Refs.push_back(P.Ref);
  return Blocks.store(K, Payload, Refs);
}

Expected<cas::ObjectRef> ElfIngester::buildSection(uint32_t Index) {
  const elf::Section &S = F.Sections[Index];
  std::string_view Bytes = contents(S);
  if (S.isDebug()) {
    if (S.isCompressed() || S.Name.substr(0, 2) == ".z") {
      // Compressed sections are kept as they are: recompressing would not
      // give the same bytes back.
      Expected<cas::ObjectRef> Raw = Blocks.store(BlockKind::DebugData, Bytes);
      if (!Raw)
        return Raw.takeError();
      RefList L;
      L.add(*Raw);
      return Blocks.store(BlockKind::Section, L);
    }
    return Debug.buildSection(DebugSectionBuilder::dwarfName(S.Name), Bytes);
  }
  switch (S.Type) {
  case elf::SHT_SYMTAB:
    return buildSymbols(Bytes);
  case elf::SHT_STRTAB:
    // Long names are the blocks of the same debug strings (a function's
    // linkage name is both).
    return Blocks.buildStringTable(Bytes, transforms() ? BlockKind::DebugString
                                                       : BlockKind::SymbolName);
  case elf::SHT_RELA:
    return buildRelocations(Index, Bytes);
  case elf::SHT_REL:
    return Blocks.store(BlockKind::Relocations, Bytes);
  case elf::SHT_GROUP:
  case elf::SHT_SYMTAB_SHNDX:
    return Blocks.storeRaw(Bytes);
  default:
    break;
  }
  if (S.isCompressed())
    return Blocks.storeRaw(Bytes);
  return Blocks.buildAtoms(Bytes, atomCuts(Index));
}

Expected<cas::ObjectRef> ElfIngester::buildRange(const elf::FileRange &R) {
  std::string_view Bytes = F.Bytes.substr(R.Begin, R.End - R.Begin);
  switch (R.Kind) {
  case elf::FileRange::Header:
    break;
  case elf::FileRange::SectionHeaders:
    if (transforms()) {
      uint8_t Flags = (Resolved ? elfcodec::ResolvedDebugFields : 0) |
                      (LocalCalls.empty() ? 0 : elfcodec::LocalCallSites) |
                      (shoffAtTable() ? elfcodec::ShoffAtTable : 0) |
                      (FramesNormalized ? elfcodec::FrameEntriesNormalized : 0);
      std::string Calls = LocalCalls.empty() ? std::string() : fixups::encodeLocalCalls(LocalCalls);
      // The layout apart: a rebuild that changes section sizes only keeps it.
      std::string Layout;
      std::string Coded = elfcodec::encodeSectionHeaders(F, Flags, Calls, &Layout), Back;
      uint8_t BackFlags = 0;
      std::string_view BackCalls;
      if (Error E = elfcodec::decodeSectionHeaders(Coded, Layout, Back, BackFlags, BackCalls))
        return E;
      if (Back != Bytes || BackFlags != (Flags | elfcodec::LayoutApart) || BackCalls != Calls)
        return createStringError("the section header table does not code");
      Expected<cas::ObjectRef> LayoutRef = Blocks.store(BlockKind::Data, Layout);
      if (!LayoutRef)
        return LayoutRef.takeError();
      cas::ObjectRef Refs[] = {*LayoutRef};
      return Blocks.store(BlockKind::ElfSectionHeaders, Coded, Refs);
    }
    return Blocks.storeRaw(Bytes);
  case elf::FileRange::SectionContents:
    return buildSection(R.Index);
  }
  return Blocks.storeRaw(Bytes);
}

Expected<FileBody> ElfIngester::buildBody() {
  BodyBuilder Body(Blocks, F.Bytes, elf::HeaderSize, Mode == IngestSplit::Verbatim);
  if (Mode != IngestSplit::Verbatim) {
    for (const elf::FileRange &R : F.Ranges) {
      if (R.Kind == elf::FileRange::Header)
        continue;
      Expected<cas::ObjectRef> Ref = buildRange(R);
      if (!Ref)
        return Ref.takeError();
      if (Error E = Body.add(R.Begin, *Ref, R.End))
        return E;
    }
  }
  return Body.finish();
}

Expected<cas::ObjectProxy> ElfIngester::run() {
  return Blocks.storeFirstRebuildingSplit(
      F.Bytes, elf::HeaderSize, F.getTriple(), std::size(IngestSplitOrder),
      [&](unsigned I) -> Expected<FileBody> {
        Mode = IngestSplitOrder[I];
        prepare();
        // The abbreviation section comes first: units refer to it.
        for (uint32_t S = 1; S < F.Sections.size() && Mode != IngestSplit::Verbatim; ++S) {
          const elf::Section &Sec = F.Sections[S];
          if (Sec.Name == ".debug_abbrev" && Sec.hasFileBytes() && !Sec.isCompressed()) {
            if (Error E = Debug.setAbbrevSection(contents(Sec)))
              return E;
            break;
          }
        }
        return buildBody();
      },
      [&](unsigned I) { return header(IngestSplitOrder[I]); });
}

} // namespace

Expected<cas::ObjectProxy> ingestElfObject(MCSchema &Schema, const elf::File &F,
                                           std::string_view Name) {
  return ElfIngester(Schema, F, Name).run();
}

} // namespace vorn::mccasformats::v1
