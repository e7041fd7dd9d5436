#include "ElfSiteRelocations.h"

#include "Coding.h"

#include <algorithm>
#include <tuple>

namespace vorn::mccasformats::v1::elfcodec {

using coding::putDelta;
using coding::putULEB;
using coding::readLE;

namespace {

Error codecError(uint64_t Entry, const std::string &What) {
  return createError(ErrorKind::Corrupt, "relocation " + std::to_string(Entry) + ": " + What);
}

/// Pieces end after an entry where the contents of the last three say (one
/// in 64 on average: a piece record costs as much as tens of entries), at
/// least this many entries after the previous end (a minimum that a repeated
/// stretch of content cuts at every time).
constexpr uint64_t MinPieceEntries = 16;

uint64_t mix(uint64_t H) {
  H ^= H >> 29;
  H *= 0xbf58476d1ce4e5b9ull;
  H ^= H >> 32;
  return H;
}

/// What both directions track.
struct SiteState {
  const SiteContext &C;
  /// The next site an entry may be at.
  size_t Next = 0;
  uint64_t PrevOffset = 0, PrevSym = 0, PrevType = 0;
  /// The symbol and type of the last entry at a site of each class: a few
  /// classes, searched in order.
  std::vector<std::pair<uint32_t, std::pair<uint64_t, uint64_t>>> OfClass;
  /// The previous addend of each symbol (0 at first): by index while
  /// indices are small, as they are in a real symbol table.
  std::vector<uint64_t> LastAddendOf;
  std::unordered_map<uint64_t, uint64_t> LastAddendOfLarge;
  static constexpr uint64_t MaxIndexed = 1u << 20;
  /// The place (in DieOffsets) of the previous DIE an offset into the debug
  /// info named.
  uint64_t PrevDie = 0;

  explicit SiteState(const SiteContext &C) : C(C) {}

  const std::vector<FieldSite> &sites() const { return C.Sites; }
  /// The index of the site at Offset at or after Next, or sites().size().
  size_t siteAt(uint64_t Offset) const {
    auto It = std::lower_bound(
        sites().begin() + static_cast<std::ptrdiff_t>(Next), sites().end(), Offset,
        [](const FieldSite &S, uint64_t O) { return S.Offset < O; });
    return It != sites().end() && It->Offset == Offset ? static_cast<size_t>(It - sites().begin())
                                                       : sites().size();
  }
  std::pair<uint64_t, uint64_t> predictTarget(size_t Site) const {
    if (Site < sites().size()) {
      uint32_t Class = sites()[Site].Class;
      for (const auto &[C, Target] : OfClass)
        if (C == Class)
          return Target;
    }
    return {PrevSym, PrevType};
  }
  uint64_t lastAddend(uint64_t Sym) const {
    if (Sym < MaxIndexed)
      return Sym < LastAddendOf.size() ? LastAddendOf[Sym] : 0;
    auto It = LastAddendOfLarge.find(Sym);
    return It == LastAddendOfLarge.end() ? 0 : It->second;
  }
  uint64_t baseAddend(uint64_t Offset, uint64_t Type, uint64_t Sym) const {
    if (std::optional<uint64_t> V = C.Field(Offset, static_cast<uint32_t>(Type), Sym))
      return *V;
    return lastAddend(Sym);
  }
  uint64_t symbolValue(uint64_t Sym) const {
    return Sym < C.SymbolValues.size() ? C.SymbolValues[Sym] : 0;
  }
  /// The place of the DIE at debug-info offset Target, if one starts there.
  std::optional<uint64_t> dieAt(uint64_t Target) const {
    auto It = std::lower_bound(C.DieOffsets.begin(), C.DieOffsets.end(), Target);
    if (It == C.DieOffsets.end() || *It != Target)
      return std::nullopt;
    return static_cast<uint64_t>(It - C.DieOffsets.begin());
  }
  void seen(size_t Site, uint64_t Offset, uint64_t Sym, uint64_t Type, uint64_t Addend) {
    if (Site < sites().size()) {
      uint32_t Class = sites()[Site].Class;
      auto It = std::find_if(OfClass.begin(), OfClass.end(),
                             [&](const auto &E) { return E.first == Class; });
      if (It == OfClass.end())
        OfClass.push_back({Class, {Sym, Type}});
      else
        It->second = {Sym, Type};
      Next = Site + 1;
    } else {
      Next = static_cast<size_t>(
          std::upper_bound(sites().begin() + static_cast<std::ptrdiff_t>(Next), sites().end(),
                           Offset, [](uint64_t O, const FieldSite &S) { return O < S.Offset; }) -
          sites().begin());
    }
    PrevOffset = Offset;
    PrevSym = Sym;
    PrevType = Type;
    if (Sym >= MaxIndexed) {
      LastAddendOfLarge[Sym] = Addend;
    } else {
      if (Sym >= LastAddendOf.size())
        LastAddendOf.resize(Sym + 1, 0);
      LastAddendOf[Sym] = Addend;
    }
    if (C.kindOf(Sym) == StoredOffset::InfoOffset)
      if (std::optional<uint64_t> Die = dieAt(Addend + symbolValue(Sym)))
        PrevDie = *Die;
  }
};

/// The payload that predicts Addend for a target of kind K, appended to Out;
/// false when there is none (a Resolved target, or a string whose hash is
/// not its own). An offset into the debug info that starts a DIE (with the
/// DIE offsets of a location-list section's context) is the DIE's place
/// against the previous such DIE's, `uleb(zigzag(place - previous) << 1)`: a
/// DIE added, or DIEs that change size as the abbreviation codes are
/// renumbered, move the DIEs that implicit pointers point at but change few
/// places between them. Any other is `uleb(1)`, then a delta from the
/// previous addend of its symbol.
bool putPayload(const SiteState &St, StoredOffset K, uint64_t Sym, uint64_t Addend,
                std::string &Out) {
  if (K == StoredOffset::InfoOffset) {
    if (std::optional<uint64_t> Die = St.dieAt(Addend + St.symbolValue(Sym))) {
      int64_t D = static_cast<int64_t>(*Die - St.PrevDie);
      putULEB(((static_cast<uint64_t>(D) << 1) ^ static_cast<uint64_t>(D >> 63)) << 1, Out);
      return true;
    }
    putULEB(1, Out);
    putDelta(Addend, St.lastAddend(Sym), 8, Out);
    return true;
  }
  if (K == StoredOffset::String) {
    std::optional<uint32_t> Hash = St.C.Strings.hashAt(Addend + St.symbolValue(Sym));
    if (!Hash)
      return false;
    coding::putLE(*Hash, StringHashBytes, Out);
    return true;
  }
  return false;
}

bool readPayload(const SiteState &St, StoredOffset K, uint64_t Sym, coding::Reader &R,
                 uint64_t &Addend) {
  if (K == StoredOffset::InfoOffset) {
    uint64_t V;
    if (!R.uleb(V))
      return false;
    if (V & 1)
      return V == 1 && R.delta(St.lastAddend(Sym), 8, Addend);
    uint64_t Z = V >> 1;
    uint64_t Die = St.PrevDie + ((Z >> 1) ^ (0 - (Z & 1)));
    if (Die >= St.C.DieOffsets.size())
      return false;
    Addend = St.C.DieOffsets[Die] - St.symbolValue(Sym);
    return true;
  }
  uint64_t Hash;
  if (!R.fixed(StringHashBytes, Hash))
    return false;
  std::optional<uint64_t> Offset = St.C.Strings.offsetOf(static_cast<uint32_t>(Hash));
  if (!Offset)
    return false;
  Addend = *Offset - St.symbolValue(Sym);
  return true;
}

} // namespace

std::optional<SiteContext> siteContext(const elf::File &F, uint32_t Rela, std::string_view Image,
                                       std::optional<DebugInfoFields> *Memo,
                                       const std::vector<FieldSite> *LineSites) {
  std::optional<FieldAddend> Field = fieldAddends(F, Rela, Image);
  if (!Field)
    return std::nullopt;
  SiteContext C;
  uint32_t Target = F.Sections[Rela].Info;
  C.Sites = debugFieldSites(F, Target, Image, Memo, &C.DieOffsets, LineSites);
  if (C.Sites.empty())
    return std::nullopt;
  C.Field = std::move(*Field);
  bool Strings = false;
  for (uint64_t Sym = 0; Sym < F.Symbols.size(); ++Sym) {
    C.SymbolKinds.push_back(storedOffsetKind(F, Target, Sym));
    C.SymbolValues.push_back(F.Symbols[Sym].Value);
    Strings |= C.SymbolKinds.back() == StoredOffset::String;
  }
  for (const elf::Section &S : F.Sections) {
    if (!Strings || S.Name != ".debug_str" || !S.hasFileBytes() || S.isCompressed())
      continue;
    C.Strings = StringIndex::build(Image.substr(S.Offset, S.Size));
    break;
  }
  return C;
}

CodedEntries encodeRelocationsAtSites(std::string_view Entries, const SiteContext &C) {
  CodedEntries Out;
  Out.ChosenCuts = true;
  size_t N = Entries.size() / elf::RelaSize;
  SiteState St(C);
  uint64_t Run = 0, SinceCut = 0, Window[3] = {0, 0, 0};
  std::string RunPayloads, Payload;
  auto FlushRun = [&] {
    if (!Run)
      return;
    putULEB((Run - 1) << 1, Out.Stream);
    Out.Stream.append(RunPayloads);
    RunPayloads.clear();
    Run = 0;
  };
  for (size_t I = 0; I < N; ++I) {
    std::string_view E = Entries.substr(I * elf::RelaSize, elf::RelaSize);
    uint64_t Offset = readLE(E.substr(0, 8)), Info = readLE(E.substr(8, 8));
    uint64_t Addend = readLE(E.substr(16, 8)), Sym = Info >> 32, Type = Info & 0xffffffff;
    size_t Site = St.siteAt(Offset);
    StoredOffset K = C.kindOf(Sym);
    bool NewTarget = St.predictTarget(Site) != std::make_pair(Sym, Type);
    uint64_t Base = St.baseAddend(Offset, Type, Sym);
    Payload.clear();
    bool Predicted = K == StoredOffset::Resolved ? Addend == Base
                                                 : putPayload(St, K, Sym, Addend, Payload);
    if (Site < C.Sites.size() && Site == St.Next && !NewTarget && Predicted) {
      ++Run;
      RunPayloads.append(Payload);
    } else {
      FlushRun();
      uint64_t Where = Site < C.Sites.size() ? Site - St.Next + 1 : 0;
      putULEB(1 | (NewTarget ? 2 : 0) | (Predicted ? 0 : 4) | (Where << 3), Out.Stream);
      if (!Where)
        putDelta(Offset, St.PrevOffset, 8, Out.Stream);
      if (NewTarget) {
        putDelta(Sym, St.PrevSym, 4, Out.Stream);
        putULEB(Type, Out.Stream);
      }
      if (!Predicted)
        putDelta(Addend, Base, 8, Out.Stream);
      else
        Out.Stream.append(Payload);
    }
    // The piece boundaries follow what the entries say, not where they are.
    Window[2] = Window[1];
    Window[1] = Window[0];
    Window[0] = coding::contentHash(Payload) ^
                (Site < C.Sites.size() ? C.Sites[Site].Class : 0xffff) ^ (NewTarget << 20) ^
                (Predicted << 21);
    St.seen(Site, Offset, Sym, Type, Addend);
    if (++SinceCut >= MinPieceEntries && I + 1 < N &&
        (mix(Window[0] + 3 * Window[1] + 7 * Window[2]) >> 58) == 63) {
      FlushRun();
      Out.EntryEnds.push_back(Out.Stream.size());
      SinceCut = 0;
    }
  }
  FlushRun();
  if (N)
    Out.EntryEnds.push_back(Out.Stream.size());
  return Out;
}

Error decodeRelocationsAtSites(std::string_view Stream, uint64_t Count, const SiteContext &C,
                               char *Out) {
  coding::Reader R(Stream);
  SiteState St(C);
  uint64_t Done = 0;
  auto Emit = [&](size_t Site, uint64_t Offset, uint64_t Sym, uint64_t Type, uint64_t Addend) {
    char *E = Out + Done * elf::RelaSize;
    coding::writeLE(E, Offset, 8);
    coding::writeLE(E + 8, (Sym << 32) | Type, 8);
    coding::writeLE(E + 16, Addend, 8);
    St.seen(Site, Offset, Sym, Type, Addend);
    ++Done;
  };
  // The addend of an entry coded as predicted.
  auto Predicted = [&](uint64_t Offset, uint64_t Sym, uint64_t Type, uint64_t &Addend) {
    StoredOffset K = C.kindOf(Sym);
    if (K == StoredOffset::Resolved) {
      Addend = St.baseAddend(Offset, Type, Sym);
      return true;
    }
    return readPayload(St, K, Sym, R, Addend);
  };
  while (Done < Count) {
    uint64_t Code;
    if (!R.uleb(Code))
      return codecError(Done, "truncated");
    if (!(Code & 1)) {
      uint64_t Run = (Code >> 1) + 1;
      if (Run > Count - Done || Run > C.Sites.size() - St.Next)
        return codecError(Done, "a run of " + std::to_string(Run) +
                                    " entries runs past the entries or the sites");
      for (uint64_t I = 0; I < Run; ++I) {
        size_t Site = St.Next;
        auto [Sym, Type] = St.predictTarget(Site);
        uint64_t Offset = C.Sites[Site].Offset, Addend;
        if (!Predicted(Offset, Sym, Type, Addend))
          return codecError(Done, "truncated payload or unknown string");
        Emit(Site, Offset, Sym, Type, Addend);
      }
      continue;
    }
    uint64_t Where = Code >> 3, Offset, Sym, Type, Addend;
    size_t Site = C.Sites.size();
    if (Where) {
      if (Where - 1 >= C.Sites.size() - St.Next)
        return codecError(Done, "site past the last");
      Site = St.Next + static_cast<size_t>(Where - 1);
      Offset = C.Sites[Site].Offset;
    } else if (!R.delta(St.PrevOffset, 8, Offset)) {
      return codecError(Done, "truncated offset");
    } else if (St.siteAt(Offset) != C.Sites.size()) {
      // The encoder codes an entry at a site by the site.
      return codecError(Done, "offset coded at a site");
    }
    std::tie(Sym, Type) = St.predictTarget(Site);
    if ((Code & 2) && (!R.delta(St.PrevSym, 4, Sym) || !R.uleb(Type) || Type > UINT32_MAX))
      return codecError(Done, "truncated or bad type");
    if (Code & 4) {
      if (!R.delta(St.baseAddend(Offset, Type, Sym), 8, Addend))
        return codecError(Done, "truncated addend");
    } else if (!Predicted(Offset, Sym, Type, Addend)) {
      return codecError(Done, "truncated payload or unknown string");
    }
    Emit(Site, Offset, Sym, Type, Addend);
  }
  if (!R.atEnd())
    return codecError(Done, "bytes after the last entry");
  return Error::success();
}

} // namespace vorn::mccasformats::v1::elfcodec
