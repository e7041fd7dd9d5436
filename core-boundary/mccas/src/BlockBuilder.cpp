#include "BlockBuilder.h"

#include "Coding.h"
#include "vorn/mccas/MCCASReader.h"
#include "vorn/mccas/MCObjectProxy.h"

namespace vorn::mccasformats::v1 {

namespace {

/// Strings at least this long get a block of their own in the symbol string
/// table; shorter runs stay together, since a reference would cost more than
/// sharing saves.
constexpr size_t MinSharedSymbolName = 24;

} // namespace

Expected<cas::ObjectRef> BlockBuilder::store(BlockKind K, std::string_view Payload,
                                             std::span<const cas::ObjectRef> Refs) {
  return store(K, Payload, Refs, Schema.blockKey(Refs, static_cast<uint8_t>(K), Payload));
}

namespace {

/// Whether Payload lists the indices 0, 1, ... N - 1 in order.
bool listsInOrder(std::string_view Payload, size_t N) {
  size_t Pos = 0;
  for (size_t I = 0; I < N; ++I) {
    std::optional<uint32_t> Index = decodeVBR8(Payload, Pos);
    if (!Index || *Index != I)
      return false;
  }
  return Pos == Payload.size();
}

} // namespace

Expected<cas::ObjectRef> BlockBuilder::store(BlockKind K, const RefList &L) {
  if (ImplicitOrder && !L.Refs.empty() && listsInOrder(L.Payload, L.Refs.size()))
    return store(K, std::string_view(), L.Refs);
  return store(K, L.Payload, L.Refs);
}

MCSchema::BlockKey BlockBuilder::prepare(BlockKind K, std::string_view Payload,
                                         std::span<const cas::ObjectRef> Refs) const {
  MCSchema::BlockKey Key = Schema.blockKey(Refs, static_cast<uint8_t>(K), Payload);
  Schema.prefetchBlock(Key);
  return Key;
}

Expected<cas::ObjectRef> BlockBuilder::store(BlockKind K, std::string_view Payload,
                                             std::span<const cas::ObjectRef> Refs,
                                             const MCSchema::BlockKey &Key) {
  Expected<cas::ObjectRef> Ref = Schema.storeBlock(Refs, static_cast<uint8_t>(K), Payload, Key);
  if (!Ref)
    return storeError(K, Ref.takeError());
  return Ref;
}

Error BlockBuilder::storeError(BlockKind K, Error E) const {
  return wrapError(std::string(Name) + ": cannot store an " + std::string(getKindName(K)) +
                       " block",
                   std::move(E));
}

Error BlockBuilder::storeEach(BlockKind K, std::span<const std::string_view> Payloads,
                             std::vector<cas::ObjectRef> &Out, std::vector<uint32_t> *Names) {
  // A lookup that misses the processor's caches waits for memory; started
  // this many blocks ahead, the waits overlap.
  constexpr size_t Ahead = 16;
  size_t N = Payloads.size();
  BatchKeys.resize(N);
  for (size_t I = 0; I < std::min(Ahead, N); ++I)
    BatchKeys[I] = prepare(K, Payloads[I]);
  Out.reserve(Out.size() + N);
  if (Names)
    Names->reserve(Names->size() + N);
  for (size_t I = 0; I < N; ++I) {
    if (I + Ahead < N)
      BatchKeys[I + Ahead] = prepare(K, Payloads[I + Ahead]);
    if (!Names) {
      Expected<cas::ObjectRef> Ref = store(K, Payloads[I], {}, BatchKeys[I]);
      if (!Ref)
        return Ref.takeError();
      Out.push_back(*Ref);
      continue;
    }
    Expected<MCSchema::NamedBlock> Named =
        Schema.storeNamedBlock({}, static_cast<uint8_t>(K), Payloads[I], BatchKeys[I]);
    if (!Named)
      return storeError(K, Named.takeError());
    Out.push_back(Named->Ref);
    Names->push_back(Named->Name);
  }
  return Error::success();
}

Expected<cas::ObjectRef> BlockBuilder::storeRaw(std::string_view Bytes) {
  auto It = RawCache.find(Bytes);
  if (It != RawCache.end())
    return It->second;
  Expected<cas::ObjectRef> Ref = store(BlockKind::Data, Bytes);
  if (Ref)
    RawCache.emplace(Bytes, *Ref);
  return Ref;
}

bool BlockBuilder::rebuildsTo(cas::ObjectRef Ref, std::string_view Want) {
  if (!CheckParts)
    return true;
  Expected<MCObjectProxy> Block = MCObjectProxy::get(Schema, Schema.getCAS().getProxy(Ref));
  if (!Block) {
    consumeError(Block.takeError());
    return false;
  }
  MCCASReader Reader(nulls(), Triple(), Schema);
  std::string Out;
  if (Error E = Reader.materialize(*Block, Out)) {
    consumeError(std::move(E));
    return false;
  }
  return Out == Want;
}

Expected<std::optional<cas::ObjectProxy>>
BlockBuilder::storeRootIfRebuilds(cas::ObjectRef Header, const FileBody &Body,
                                  std::string_view TripleText, std::string_view Want) {
  cas::ObjectStore &CAS = Schema.getCAS();
  Expected<MCObjectProxy> HeaderBlock = MCObjectProxy::get(Schema, CAS.getProxy(Header));
  if (!HeaderBlock)
    return HeaderBlock.takeError();
  std::vector<MCObjectProxy> Distinct;
  Distinct.reserve(Body.List.Refs.size());
  for (cas::ObjectRef R : Body.List.Refs) {
    Expected<MCObjectProxy> B = MCObjectProxy::get(Schema, CAS.getProxy(R));
    if (!B)
      return B.takeError();
    Distinct.push_back(*B);
  }
  std::vector<MCObjectProxy> BodyBlocks;
  for (size_t Pos = 0; Pos < Body.List.Payload.size();) {
    std::optional<uint32_t> Index = decodeVBR8(Body.List.Payload, Pos);
    if (!Index || *Index >= Distinct.size())
      return createStringError(std::string(Name) + ": the file body's list is damaged");
    BodyBlocks.push_back(Distinct[*Index]);
  }
  MCCASReader Reader(nulls(), Triple(std::string(TripleText)), Schema);
  // One buffer per thread: ingesting file after file reuses it.
  thread_local std::string Rebuilt;
  Rebuilt.clear();
  Rebuilt.reserve(Want.size());
  if (Error E = Reader.materializeFile(*HeaderBlock, BodyBlocks, Body.RootData, Rebuilt)) {
    consumeError(std::move(E));
    return std::nullopt;
  }
  if (Rebuilt != Want)
    return std::nullopt;
  // The root holds the triple, its data for the body, then the body's list
  // (nothing when it lists each block once, in order, and readers take that
  // for the list).
  std::string Payload;
  encodeVBR8(static_cast<uint32_t>(TripleText.size()), Payload);
  Payload.append(TripleText);
  encodeVBR8(static_cast<uint32_t>(Body.RootData.size()), Payload);
  Payload.append(Body.RootData);
  if (!ImplicitOrder || !listsInOrder(Body.List.Payload, Body.List.Refs.size()))
    Payload.append(Body.List.Payload);
  std::vector<cas::ObjectRef> Refs = {Schema.getRootNodeTypeRef(), Header};
  Refs.insert(Refs.end(), Body.List.Refs.begin(), Body.List.Refs.end());
  Expected<cas::ObjectRef> Root = store(BlockKind::Assembler, Payload, Refs);
  if (!Root)
    return Root.takeError();
  Expected<cas::ObjectProxy> Proxy = CAS.getProxy(*Root);
  if (!Proxy)
    return wrapError(std::string(Name) + ": cannot load the stored root", Proxy.takeError());
  return std::optional<cas::ObjectProxy>(*Proxy);
}

Expected<cas::ObjectProxy> BlockBuilder::storeFirstRebuildingSplit(
    std::string_view Want, size_t HeaderSize, std::string_view TripleText, unsigned NumSplits,
    const std::function<Expected<FileBody>(unsigned)> &BuildBody,
    const std::function<std::string(unsigned)> &HeaderOf) {
  std::optional<cas::ObjectRef> Header;
  for (unsigned I = 0; I < NumSplits; ++I) {
    if (!Header || HeaderOf) {
      Expected<cas::ObjectRef> Stored = store(
          BlockKind::Header, HeaderOf ? HeaderOf(I) : std::string(Want.substr(0, HeaderSize)));
      if (!Stored)
        return Stored.takeError();
      Header = *Stored;
    }
    Expected<FileBody> Body = BuildBody(I);
    if (!Body) {
      Error E = Body.takeError();
      if (E.getPayload()->message().rfind(std::string(Name) + ": ", 0) == 0)
        return E;
      consumeError(std::move(E));
      continue;
    }
    // The whole file must come back before the root is stored.
    Expected<std::optional<cas::ObjectProxy>> Root =
        storeRootIfRebuilds(*Header, *Body, TripleText, Want);
    if (!Root)
      return Root.takeError();
    if (*Root)
      return **Root;
  }
  return createStringError(std::string(Name) +
                           ": the stored blocks do not rebuild the file; nothing was stored");
}

Expected<cas::ObjectRef> BlockBuilder::buildGap(std::string_view Gap, bool Verbatim) {
  if (!Verbatim && Gap.find_first_not_of('\0') == std::string_view::npos) {
    std::string Len;
    encodeVBR8(static_cast<uint32_t>(Gap.size()), Len);
    return store(BlockKind::Padding, Len);
  }
  return storeRaw(Gap);
}

Expected<cas::ObjectRef> BlockBuilder::buildStringTable(std::string_view Bytes,
                                                        BlockKind NameKind) {
  std::vector<cas::ObjectRef> Refs;
  size_t RunStart = 0, Pos = 0;
  auto FlushRun = [&](size_t End) -> Error {
    if (End > RunStart) {
      std::string_view Run = Bytes.substr(RunStart, End - RunStart);
      Expected<cas::ObjectRef> Ref = buildGap(Run, Run.size() < 2);
      if (!Ref)
        return Ref.takeError();
      Refs.push_back(*Ref);
    }
    return Error::success();
  };
  while (Pos < Bytes.size()) {
    size_t Nul = Bytes.find('\0', Pos);
    if (Nul == std::string_view::npos)
      break;
    if (Nul - Pos >= MinSharedSymbolName) {
      if (Error E = FlushRun(Pos))
        return E;
      Expected<cas::ObjectRef> Ref = store(NameKind, Bytes.substr(Pos, Nul - Pos));
      if (!Ref)
        return Ref.takeError();
      Refs.push_back(*Ref);
      RunStart = Nul + 1;
    }
    Pos = Nul + 1;
  }
  if (Error E = FlushRun(Bytes.size()))
    return E;
  return store(BlockKind::StringTable, "", Refs);
}

namespace {

/// Runs of a section's items: a run ends after an item whose mixed hash has
/// its top five bits set (32 items a run on average: a run record costs as
/// much as tens of references, and a change rewrites one run and the list
/// above it); a section lists at most MaxFlatRun items directly.
bool endsRun(uint64_t Hash, unsigned RunBits) {
  // The content hash mixes its last bytes into few high bits: mix it first.
  Hash ^= Hash >> 33;
  Hash *= 0xff51afd7ed558ccdull;
  Hash ^= Hash >> 33;
  Hash *= 0xc4ceb9fe1a85ec53ull;
  Hash ^= Hash >> 33;
  return (Hash >> (64 - RunBits)) == (uint64_t(1) << RunBits) - 1;
}
constexpr size_t MaxFlatRun = 32;

/// Items of at least this many bytes are blocks of their own; about one
/// smaller item in eight ends a group.
constexpr uint64_t LargeItem = 128;
bool endsGroup(uint64_t Hash, unsigned Bits = 3) {
  Hash ^= Hash >> 33;
  Hash *= 0xff51afd7ed558ccdull;
  Hash ^= Hash >> 33;
  return (Hash >> (64 - Bits)) == (uint64_t(1) << Bits) - 1;
}

} // namespace

Expected<cas::ObjectRef> BlockBuilder::buildAtoms(std::string_view Bytes,
                                                  const std::vector<uint64_t> &Cuts) {
  std::vector<RunItem> Items;
  Items.reserve(Cuts.size());
  for (size_t I = 0; I < Cuts.size(); ++I) {
    uint64_t End = I + 1 < Cuts.size() ? Cuts[I + 1] : Bytes.size();
    std::string_view Content = Bytes.substr(Cuts[I], End - Cuts[I]);
    Expected<cas::ObjectRef> Ref = storeRaw(Content);
    if (!Ref)
      return Ref.takeError();
    Items.push_back({*Ref, coding::contentHash(Content)});
  }
  return buildRunSection(std::move(Items), false);
}

Expected<cas::ObjectRef> BlockBuilder::buildRunSection(std::vector<RunItem> Items,
                                                       bool KeepFirst, unsigned RunBits) {
  RefList L;
  if (KeepFirst && !Items.empty()) {
    L.add(Items.front().Ref);
    Items.erase(Items.begin());
  }
  if (Error E = groupRuns(Items, RunBits))
    return E;
  for (const RunItem &Item : Items)
    L.add(Item.Ref);
  return store(BlockKind::Section, L);
}

Error BlockBuilder::groupRuns(std::vector<RunItem> &Items, unsigned RunBits) {
  // Boundaries follow the contents: a changed atom changes its own run and
  // the path above it, and inserting one moves no boundary elsewhere. Each
  // level makes runs of the level below until few enough are left.
  std::string Hashes;
  for (unsigned Level = 0; Level < MaxAtomRunDepth && Items.size() > MaxFlatRun; ++Level) {
    std::vector<RunItem> Runs;
    size_t Start = 0;
    for (size_t I = 0; I < Items.size(); ++I) {
      if (I + 1 < Items.size() && !endsRun(Items[I].Hash, RunBits))
        continue;
      if (I == Start) {
        Runs.push_back(Items[I]); // a run of one is its item itself
      } else {
        RefList Run;
        // The run's hash is of its items' hashes, 8 bytes each, least
        // significant first.
        Hashes.resize(8 * (I + 1 - Start));
        for (size_t J = Start; J <= I; ++J) {
          Run.add(Items[J].Ref);
          coding::writeLE(Hashes.data() + 8 * (J - Start), Items[J].Hash, 8);
        }
        Expected<cas::ObjectRef> Ref = store(BlockKind::Atom, Run);
        if (!Ref)
          return Ref.takeError();
        Runs.push_back({*Ref, coding::contentHash(Hashes)});
      }
      Start = I + 1;
    }
    if (Runs.size() == Items.size())
      break;
    Items = std::move(Runs);
  }
  return Error::success();
}

Expected<cas::ObjectRef> BlockBuilder::buildStreamPieces(BlockKind K, std::string_view Stream,
                                                         const std::vector<size_t> &Starts,
                                                         size_t MinPiece) {
  // A short stream is one piece: the list of pieces would cost more than
  // the bytes a change rewrites.
  if (Stream.size() < 4 * MinPiece)
    return store(K, Stream);
  std::vector<RunItem> Pieces;
  size_t PieceStart = 0;
  for (size_t I = 0; I < Starts.size(); ++I) {
    size_t End = I + 1 < Starts.size() ? Starts[I + 1] : Stream.size();
    std::string_view Own = Stream.substr(Starts[I], End - Starts[I]);
    bool Last = I + 1 == Starts.size();
    if (!Last && (Own.empty() || End - PieceStart < MinPiece ||
                  !endsGroup(coding::contentHash(Own))))
      continue;
    if (Last && End == PieceStart && !Pieces.empty())
      break;
    std::string_view Piece = Stream.substr(PieceStart, End - PieceStart);
    Expected<cas::ObjectRef> Ref = store(K, Piece);
    if (!Ref)
      return Ref.takeError();
    Pieces.push_back({*Ref, coding::contentHash(Piece)});
    PieceStart = End;
  }
  if (Pieces.empty()) // no starts
    return store(K, Stream);
  if (Pieces.size() > 1)
    if (Error E = groupRuns(Pieces))
      return E;
  if (Pieces.size() == 1)
    return Pieces.front().Ref;
  RefList L;
  for (const RunItem &P : Pieces)
    L.add(P.Ref);
  return store(BlockKind::Atom, L);
}

namespace {

/// Calls Record(start, end, is a CIE) for each record of an exception-frame
/// section, up to the first that does not fit.
template <typename Fn> void forEachFrameRecord(std::string_view Bytes, Fn Record) {
  uint64_t Pos = 0;
  while (Bytes.size() - Pos >= 4) {
    uint64_t Len = coding::readLE(Bytes.substr(Pos, 4)), Field = 4;
    if (Len == 0xffffffff) {
      if (Bytes.size() - Pos < 12)
        break;
      Len = coding::readLE(Bytes.substr(Pos + 4, 8));
      Field = 12;
    }
    if (Len > Bytes.size() - Pos - Field)
      break;
    size_t IdSize = Field == 4 ? 4 : 8;
    bool CIE = Len >= IdSize && coding::readLE(Bytes.substr(Pos + Field, IdSize)) == 0;
    Record(Pos, Pos + Field + Len, CIE);
    Pos += Field + Len;
  }
}

} // namespace

void appendFrameRecordCuts(std::string_view Bytes, std::vector<uint64_t> &Cuts) {
  forEachFrameRecord(Bytes, [&](uint64_t, uint64_t End, bool) {
    if (End < Bytes.size())
      Cuts.push_back(End);
  });
}

void appendFrameCIEBounds(std::string_view Bytes, std::vector<uint64_t> &Bounds) {
  forEachFrameRecord(Bytes, [&](uint64_t Start, uint64_t End, bool CIE) {
    if (CIE) {
      Bounds.push_back(Start);
      Bounds.push_back(End);
    }
  });
}

void clearFrameCIEPointers(std::string &Bytes) {
  forEachFrameRecord(Bytes, [&](uint64_t Start, uint64_t End, bool CIE) {
    uint64_t Field = coding::readLE(std::string_view(Bytes).substr(Start, 4)) == 0xffffffff ? 12 : 4;
    size_t IdSize = Field == 4 ? 4 : 8;
    if (!CIE && End - Start >= Field + IdSize)
      std::fill_n(Bytes.begin() + static_cast<std::ptrdiff_t>(Start + Field), IdSize, '\0');
  });
}

void appendStringCuts(std::string_view Bytes, std::vector<uint64_t> &Cuts) {
  for (size_t I = 0; I + 1 < Bytes.size(); ++I)
    if (Bytes[I] == '\0')
      Cuts.push_back(I + 1);
}

void normalizeCuts(std::vector<uint64_t> &Cuts) {
  std::sort(Cuts.begin(), Cuts.end());
  Cuts.erase(std::unique(Cuts.begin(), Cuts.end()), Cuts.end());
}

void groupSmallItems(std::string_view Bytes, std::vector<uint64_t> &Cuts,
                     const std::vector<uint64_t> &Fixed, unsigned EndBits) {
  std::vector<uint64_t> Kept;
  Kept.reserve(Cuts.size());
  bool PrevEnds = true; // whether the item before the cut ends its group
  for (size_t I = 0; I < Cuts.size(); ++I) {
    uint64_t End = I + 1 < Cuts.size() ? Cuts[I + 1] : Bytes.size();
    bool Large = End - Cuts[I] >= LargeItem;
    if (PrevEnds || Large || std::binary_search(Fixed.begin(), Fixed.end(), Cuts[I]))
      Kept.push_back(Cuts[I]);
    PrevEnds =
        Large || endsGroup(coding::contentHash(Bytes.substr(Cuts[I], End - Cuts[I])), EndBits);
  }
  Cuts = std::move(Kept);
}

} // namespace vorn::mccasformats::v1
