#include "vorn/mccas/ObjectFileIngest.h"

#include "BlockBuilder.h"
#include "DebugSectionBuilder.h"
#include "IngestSplit.h"
#include "ElfIngest.h"
#include "ElfReader.h"
#include "Fixups.h"
#include "MachOCodec.h"
#include "MachOReader.h"
#include "ObjectFileFormat.h"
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

class Ingester {
public:
  Ingester(MCSchema &Schema, const macho::File &F, std::string_view Name)
      : F(F), Name(Name), Blocks(Schema, Name), Debug(Blocks) {}

  Expected<cas::ObjectProxy> run();

private:
  bool transforms() const { return transformsContents(Mode); }

  Expected<cas::ObjectRef> store(BlockKind K, std::string_view Payload,
                                 std::span<const cas::ObjectRef> Refs = {}) {
    return Blocks.store(K, Payload, Refs);
  }
  Expected<cas::ObjectRef> store(BlockKind K, const RefList &L) { return Blocks.store(K, L); }

  void prepare();
  std::vector<uint64_t> atomCuts(const macho::Section &S, std::string_view Bytes) const;
  std::string frameRecordsForGrouping(const macho::Section &S, std::string_view Bytes) const;
  Expected<FileBody> buildBody();
  Expected<std::optional<cas::ObjectRef>> buildLoadCommands();
  Expected<cas::ObjectRef> buildRange(const macho::FileRange &R);
  Expected<cas::ObjectRef> buildSection(const macho::Section &S, uint32_t Index);
  Expected<cas::ObjectRef> buildRelocations(std::string_view Bytes, uint32_t Section);
  Expected<cas::ObjectRef> buildSymbols(std::string_view Bytes);

  const macho::File &F;
  std::string_view Name;
  BlockBuilder Blocks;
  DebugSectionBuilder Debug;
  IngestSplit Mode = IngestSplit::Full;
  /// The file with position-independent section contents (transforms only);
  /// one buffer per thread, so that ingesting file after file reuses it.
  std::string &Image = ImageBuffer;
  static thread_local std::string ImageBuffer;
  bool Normalized = false;
  /// Where the atoms of each section start.
  machocodec::SectionAtoms Atoms;
  /// Target hints of the relocations of each section.
  fixups::TargetHints Hints;
  /// Calls resolved without relocations, their displacements cleared.
  std::vector<fixups::LocalCall> LocalCalls;
  /// The load commands' distinct data, which the root holds.
  std::string CommandData;
};

/// Where the atoms of a section start: its start, every symbol inside it,
/// and the groups of the strings of a C-string section and of the records of
/// an exception frame section (each common entry an atom of its own).
std::vector<uint64_t> Ingester::atomCuts(const macho::Section &S, std::string_view Bytes) const {
  std::vector<uint64_t> Cuts{0};
  uint32_t Index = static_cast<uint32_t>(&S - F.Sections.data());
  for (const macho::Symbol &Sym : F.Symbols) {
    if ((Sym.Type & macho::N_STAB) || (Sym.Type & macho::N_TYPE) != macho::N_SECT ||
        Sym.Sect != Index + 1 || Sym.Value <= S.Addr || Sym.Value - S.Addr >= Bytes.size())
      continue;
    Cuts.push_back(Sym.Value - S.Addr);
  }
  std::vector<uint64_t> Fixed = Cuts;
  if (S.isCString())
    appendStringCuts(Bytes, Cuts);
  if (S.SectName == "__eh_frame") {
    appendFrameRecordCuts(Bytes, Cuts);
    appendFrameCIEBounds(Bytes, Fixed);
  }
  normalizeCuts(Cuts);
  normalizeCuts(Fixed);
  if (Cuts.size() <= Fixed.size())
    return Cuts;
  if (S.SectName != "__eh_frame") {
    groupSmallItems(Bytes, Cuts, Fixed);
    return Cuts;
  }
  // About four records a group: a function's changed frame entry rewrites
  // a group this small, and first builds stay about as small.
  groupSmallItems(frameRecordsForGrouping(S, Bytes), Cuts, Fixed, 2);
  return Cuts;
}

/// The records of an exception-frame section as its groups are cut: what
/// depends on where a record, its function and its LSDA sit (the CIE pointer
/// and every relocated field) is cleared, and a field an extern UNSIGNED
/// entry names holds the low bytes of its symbol name's hash instead, so that
/// the entries of functions alike in size and frame still cut apart.
std::string Ingester::frameRecordsForGrouping(const macho::Section &S,
                                              std::string_view Bytes) const {
  std::string Grouped(Bytes);
  clearFrameCIEPointers(Grouped);
  std::string_view Strings =
      F.StrOff && F.StrSize ? F.Bytes.substr(*F.StrOff, *F.StrSize) : std::string_view();
  fixups::forEachRelocation(F.Bytes, S, [&](uint32_t Address, uint32_t Info) {
    uint64_t Size = uint64_t(1) << ((Info >> 25) & 3), Sym = Info & 0xffffff;
    if (Address > Grouped.size() || Size > Grouped.size() - Address)
      return;
    uint64_t Mark = 0;
    if (((Info >> 27) & 1) && (Info >> 28) == 0 && Sym < F.Symbols.size() &&
        F.Symbols[Sym].StrX < Strings.size()) {
      std::string_view Name = Strings.substr(F.Symbols[Sym].StrX);
      Mark = coding::contentHash(Name.substr(0, Name.find('\0')));
    }
    coding::writeLE(Grouped.data() + Address, Mark, static_cast<unsigned>(Size));
  });
  return Grouped;
}

Expected<cas::ObjectRef> Ingester::buildSection(const macho::Section &S, uint32_t Index) {
  std::string_view Bytes =
      std::string_view(transforms() ? Image : std::string_view(F.Bytes)).substr(S.Offset, S.Size);
  if (S.isDebug())
    return Debug.buildSection(DebugSectionBuilder::dwarfName(S.SectName), Bytes);
  return Blocks.buildAtoms(Bytes, Atoms[Index]);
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
  if (transforms())
    return *Entries; // the file body lists coded entries directly
  RefList L;
  L.add(*Entries);
  return store(BlockKind::SymbolTable, L);
}

Expected<std::optional<cas::ObjectRef>> Ingester::buildLoadCommands() {
  uint8_t Flags = (Normalized ? machocodec::NormalizedContents : 0) |
                  (LocalCalls.empty() ? 0 : machocodec::LocalCallSites);
  std::optional<machocodec::SplitLoadCommands> S = machocodec::splitLoadCommands(F, Flags);
  if (!S)
    return std::nullopt;
  std::string Calls = LocalCalls.empty() ? std::string() : fixups::encodeLocalCalls(LocalCalls);
  S->Distinct += Calls;
  std::vector<std::string_view> Templates(S->Templates.begin(), S->Templates.end());
  std::string Back;
  uint8_t BackFlags;
  std::string_view BackCalls;
  uint64_t End = macho::HeaderSize + static_cast<uint64_t>(F.SizeOfCmds);
  if (Error E = machocodec::mergeLoadCommands(S->Distinct, Templates, End, Back, BackFlags,
                                              BackCalls)) {
    consumeError(std::move(E));
    return std::nullopt;
  }
  if (Back != F.Bytes.substr(macho::HeaderSize, F.SizeOfCmds) || BackCalls != Calls)
    return std::nullopt;
  // The distinct data goes to the root; the block of the templates alone is
  // the same in every object of the same command layout.
  CommandData = std::move(S->Distinct);
  std::vector<cas::ObjectRef> Refs;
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
    return Blocks.buildStringTable(Bytes);
  case macho::FileRange::Other:
    break;
  }
  return Blocks.storeRaw(Bytes);
}

void Ingester::prepare() {
  Blocks.reset();
  Blocks.setCheckParts(Mode != IngestSplit::Full);
  Debug.reset(static_cast<uint64_t>(Mode));
  Image.clear();
  Normalized = false;
  LocalCalls.clear();
  CommandData.clear();
  Atoms.assign(F.Sections.size(), {});
  Hints.assign(F.Sections.size(), {});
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
    LocalCalls = fixups::takeLocalCalls(Image, fixups::codeSections(Image, F, Atoms));
  }
  for (const macho::Symbol &Sym : F.Symbols)
    if (!(Sym.Type & macho::N_STAB) && (Sym.Type & macho::N_TYPE) == macho::N_SECT &&
        Sym.Sect >= 1 && Sym.Sect <= F.Sections.size() && !F.Sections[Sym.Sect - 1].isDebug())
      Debug.functionEntries().push_back(Sym.Value);
  normalizeCuts(Debug.functionEntries());
}

Expected<FileBody> Ingester::buildBody() {
  BodyBuilder Body(Blocks, F.Bytes, macho::HeaderSize, Mode == IngestSplit::Verbatim);
  if (Mode != IngestSplit::Verbatim) {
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
        if (Error E = Body.add(macho::HeaderSize, **Cmds,
                               macho::HeaderSize + static_cast<uint64_t>(F.SizeOfCmds)))
          return E;
        continue;
      }
      Expected<cas::ObjectRef> Ref = buildRange(R);
      if (!Ref)
        return Ref.takeError();
      if (Error E = Body.add(R.Begin, *Ref, R.End))
        return E;
    }
  }
  Expected<FileBody> Done = Body.finish();
  if (Done)
    Done->RootData = std::move(CommandData);
  return Done;
}

Expected<cas::ObjectProxy> Ingester::run() {
  return Blocks.storeFirstRebuildingSplit(
      F.Bytes, macho::HeaderSize, F.getTriple(), std::size(IngestSplitOrder),
      [&](unsigned I) -> Expected<FileBody> {
        Mode = IngestSplitOrder[I];
        prepare();
        // The abbreviation and string sections come first: units refer to
        // them.
        if (Mode == IngestSplit::Verbatim)
          return buildBody();
        std::string_view Bytes = transforms() ? std::string_view(Image) : F.Bytes;
        bool Abbrevs = false;
        for (const macho::Section &S : F.Sections) {
          if (!S.isDebug() || S.isZeroFill() || S.Size == 0)
            continue;
          std::string_view Content = Bytes.substr(S.Offset, S.Size);
          if (S.SectName == "__debug_abbrev" && !Abbrevs) {
            Abbrevs = true;
            if (Error E = Debug.setAbbrevSection(Content))
              return E;
          } else if (S.SectName == "__debug_str" || S.SectName == "__debug_line_str") {
            if (Error E = Debug.setStringSection(DebugSectionBuilder::dwarfName(S.SectName),
                                                 Content))
              return E;
          }
        }
        return buildBody();
      });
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
  Expected<ObjectFileFormat> Format = identifyObjectFile(FileBytes, NameForErrors);
  if (!Format)
    return Format.takeError();
  if (*Format == ObjectFileFormat::Elf) {
    Expected<elf::File> F = elf::parseFile(FileBytes, NameForErrors);
    if (!F)
      return F.takeError();
    return ingestElfObject(Schema, *F, NameForErrors);
  }
  Expected<macho::File> F = macho::parseFile(FileBytes, NameForErrors);
  if (!F)
    return F.takeError();
  return Ingester(Schema, *F, NameForErrors).run();
}

Error checkStorableObjectFile(std::string_view FileBytes, std::string_view NameForErrors) {
  Expected<ObjectFileFormat> Format = identifyObjectFile(FileBytes, NameForErrors);
  return Format ? Error::success() : Format.takeError();
}

} // namespace vorn::mccasformats::v1
