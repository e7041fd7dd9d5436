// Storing the blocks of one object file, for every container codec: the kind
// byte and payload coding, raw bytes shared within the file, zero gaps, the
// symbol name table, and where a section's atoms start.
#pragma once

#include "vorn/mccas/BlockKinds.h"
#include "vorn/mccas/MCSchema.h"
#include "vorn/mccas/VBR8.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorn::mccasformats::v1 {

/// Children of a payload-reference block: each distinct child referenced
/// once, the payload listing indices in order.
struct RefList {
  std::vector<cas::ObjectRef> Refs;
  std::string Payload;

  void add(cas::ObjectRef R) {
    constexpr size_t Linear = 16;
    if (Slots.empty()) {
      if (Refs.size() < Linear) {
        auto It = std::find(Refs.begin(), Refs.end(), R);
        uint32_t I = static_cast<uint32_t>(It - Refs.begin());
        if (It == Refs.end())
          Refs.push_back(R);
        encodeVBR8(I, Payload);
        return;
      }
      rehash(4 * Linear);
    }
    size_t Mask = Slots.size() - 1;
    size_t S = slotOf(R, Mask);
    for (; Slots[S] != 0; S = (S + 1) & Mask) {
      if (Refs[Slots[S] - 1] == R) {
        encodeVBR8(Slots[S] - 1, Payload);
        return;
      }
    }
    uint32_t I = static_cast<uint32_t>(Refs.size());
    Refs.push_back(R);
    Slots[S] = I + 1;
    encodeVBR8(I, Payload);
    if (Refs.size() * 2 > Slots.size())
      rehash(Slots.size() * 2);
  }

private:
  static size_t slotOf(cas::ObjectRef R, size_t Mask) {
    return static_cast<size_t>((R.getInternalRef() * 0x9e3779b97f4a7c15ull) >> 32) & Mask;
  }
  /// Indexes Refs in a table of Size slots (a power of two).
  void rehash(size_t Size) {
    Slots.assign(Size, 0);
    for (uint32_t I = 0; I < Refs.size(); ++I) {
      size_t S = slotOf(Refs[I], Size - 1);
      while (Slots[S] != 0)
        S = (S + 1) & (Size - 1);
      Slots[S] = I + 1;
    }
  }
  /// Once the list is long: open addressing over Refs, index + 1 (0: free).
  std::vector<uint32_t> Slots;
};

/// A file body as its root lists it, with the per-object data the root
/// carries for it (a Mach-O object's load-command fields: they change with
/// every object, so a block of their own would be a record more each time).
struct FileBody {
  RefList List;
  std::string RootData;
};

class BlockBuilder {
public:
  /// Name starts the messages of store failures (the input file's name).
  BlockBuilder(MCSchema &Schema, std::string_view Name) : Schema(Schema), Name(Name) {}

  MCSchema &getSchema() const { return Schema; }
  std::string_view getName() const { return Name; }

  /// Whether rebuildsTo checks (the finer splits are checked as a whole file).
  void setCheckParts(bool Check) { CheckParts = Check; }
  bool checkParts() const { return CheckParts; }
  /// Forgets the raw blocks of the previous attempt.
  void reset() { RawCache.clear(); }
  /// Whether a block of a payload-reference kind that lists each of its
  /// references once, in reference order, is stored with an empty payload
  /// (which readers take for that list).
  void setImplicitOrder(bool Implicit) { ImplicitOrder = Implicit; }

  Expected<cas::ObjectRef> store(BlockKind K, std::string_view Payload,
                                 std::span<const cas::ObjectRef> Refs = {});
  /// The cache key of a block to be stored soon, its cache memory asked for
  /// now (see MCSchema::prefetchBlock).
  MCSchema::BlockKey prepare(BlockKind K, std::string_view Payload,
                             std::span<const cas::ObjectRef> Refs = {}) const;
  /// store for a block prepare gave Key for.
  Expected<cas::ObjectRef> store(BlockKind K, std::string_view Payload,
                                 std::span<const cas::ObjectRef> Refs,
                                 const MCSchema::BlockKey &Key);
  Expected<cas::ObjectRef> store(BlockKind K, const RefList &L);
  /// Stores each of Payloads as a block of kind K without references, in
  /// order, their references appended to Out (and, with Names, their names:
  /// see MCSchema::storeNamedBlock); the cache lookups of the blocks overlap
  /// (for the many small blocks of a string section).
  Error storeEach(BlockKind K, std::span<const std::string_view> Payloads,
                  std::vector<cas::ObjectRef> &Out, std::vector<uint32_t> *Names = nullptr);
  /// An "mc:data" block, stored once per distinct byte string of the file;
  /// Bytes must live until the next reset (they are remembered).
  Expected<cas::ObjectRef> storeRaw(std::string_view Bytes);
  /// A gap between structures: "mc:padding" when all zero (unless Verbatim).
  Expected<cas::ObjectRef> buildGap(std::string_view Gap, bool Verbatim);
  /// A symbol name table: runs of short names together, long names on their own.
  /// NameKind: the kind of the blocks of long names ("mc:symbol_name", or
  /// "mc:debug_string", whose blocks the debug strings of the same names are).
  Expected<cas::ObjectRef> buildStringTable(std::string_view Bytes,
                                            BlockKind NameKind = BlockKind::SymbolName);
  /// A section of atoms, one from each cut to the next (Cuts sorted, from 0):
  /// each atom its "mc:data" block, grouped in "mc:atom" runs when many.
  Expected<cas::ObjectRef> buildAtoms(std::string_view Bytes, const std::vector<uint64_t> &Cuts);
  /// Checks that a stored block rebuilds exactly Want (when parts are checked).
  bool rebuildsTo(cas::ObjectRef Ref, std::string_view Want);
  /// Stores the header block Want's first HeaderSize bytes, then tries the
  /// splits 0, 1, ... NumSplits - 1 in turn (finest first): BuildBody(I)
  /// stores the blocks of the file body of split I and lists them. The first
  /// whose blocks rebuild Want byte for byte is rooted under an
  /// "mc:assembler" block naming TripleText, holding the body's root data and
  /// listing the body itself. A body that cannot be made tries the next
  /// split, unless its error starts with the file's name (a store failure,
  /// which is final).
  /// With HeaderOf, split I stores HeaderOf(I) as its header block instead
  /// (a header with fields its body restores).
  Expected<cas::ObjectProxy>
  storeFirstRebuildingSplit(std::string_view Want, size_t HeaderSize, std::string_view TripleText,
                            unsigned NumSplits,
                            const std::function<Expected<FileBody>(unsigned)> &BuildBody,
                            const std::function<std::string(unsigned)> &HeaderOf = {});

  /// A content block and the hash its run boundaries follow (of its contents).
  struct RunItem {
    cas::ObjectRef Ref;
    uint64_t Hash;
  };
  /// An "mc:section" listing Items, in "mc:atom" runs when many. KeepFirst
  /// lists the first item directly, so that a debug section's first
  /// reference stays a debug kind.
  /// RunBits: about one item in 2^RunBits ends a run.
  Expected<cas::ObjectRef> buildRunSection(std::vector<RunItem> Items, bool KeepFirst,
                                           unsigned RunBits = DefaultRunBits);
  /// Replaces Items by a few "mc:atom" runs of them (runs of runs when many),
  /// a run ending after about one item in 2^RunBits.
  Error groupRuns(std::vector<RunItem> &Items, unsigned RunBits = DefaultRunBits);
  static constexpr unsigned DefaultRunBits = 5;
  /// A stream of values stored in pieces of kind K: the stream is cut only
  /// at Starts (sorted, the first 0), where the values between the previous
  /// start and this one say (about one in eight such stretches that are not
  /// empty ends a piece), at least MinPiece bytes after the previous cut; a
  /// stream shorter than 4 * MinPiece is not cut. One piece is itself the
  /// result; more are listed by an "mc:atom" (runs of them when many), their
  /// payloads concatenated being the stream.
  Expected<cas::ObjectRef> buildStreamPieces(BlockKind K, std::string_view Stream,
                                             const std::vector<size_t> &Starts, size_t MinPiece);

private:
  /// The error of a failed store of a block of kind K.
  Error storeError(BlockKind K, Error E) const;
  Expected<std::optional<cas::ObjectProxy>> storeRootIfRebuilds(cas::ObjectRef Header,
                                                                const FileBody &Body,
                                                                std::string_view TripleText,
                                                                std::string_view Want);

  MCSchema &Schema;
  std::string_view Name;
  bool CheckParts = false;
  bool ImplicitOrder = false;
  std::unordered_map<std::string_view, cas::ObjectRef> RawCache;
  std::vector<MCSchema::BlockKey> BatchKeys;
};

/// The list of a file body, which its root holds: structures in file order with the gaps
/// between them.
class BodyBuilder {
public:
  /// The body starts at Start of File; Verbatim gaps are raw even when zero.
  BodyBuilder(BlockBuilder &Blocks, std::string_view File, uint64_t Start, bool Verbatim)
      : Blocks(Blocks), File(File), Pos(Start), Verbatim(Verbatim) {}

  /// Adds the structure stored as Ref, which spans File up to End, after the
  /// gap before Begin.
  Error add(uint64_t Begin, cas::ObjectRef Ref, uint64_t End) {
    if (Error E = gapTo(Begin))
      return E;
    Body.add(Ref);
    Pos = End;
    return Error::success();
  }
  /// The list, with the bytes after the last structure as a gap.
  Expected<FileBody> finish() {
    if (Error E = gapTo(File.size()))
      return E;
    return FileBody{std::move(Body), {}};
  }

private:
  Error gapTo(uint64_t End) {
    if (End <= Pos)
      return Error::success();
    Expected<cas::ObjectRef> Ref = Blocks.buildGap(File.substr(Pos, End - Pos), Verbatim);
    if (!Ref)
      return Ref.takeError();
    Body.add(*Ref);
    Pos = End;
    return Error::success();
  }

  BlockBuilder &Blocks;
  std::string_view File;
  uint64_t Pos;
  bool Verbatim;
  RefList Body;
};

/// Where the records of an exception-frame section start after the first
/// (each CIE and FDE is one atom: a function's entry is the same wherever it
/// sits); appended to Cuts.
void appendFrameRecordCuts(std::string_view Bytes, std::vector<uint64_t> &Cuts);
/// Where each common information entry of an exception-frame section starts
/// and ends (an entry every object of a build holds the same), appended to
/// Bounds.
void appendFrameCIEBounds(std::string_view Bytes, std::vector<uint64_t> &Bounds);
/// Clears the CIE pointer of each frame description entry of an
/// exception-frame section (the distance back to its CIE, which changes when
/// a record before it grows), so that what is left of a record is the same
/// wherever it sits.
void clearFrameCIEPointers(std::string &Bytes);
/// Where each string of a string-literal section starts after the first.
void appendStringCuts(std::string_view Bytes, std::vector<uint64_t> &Cuts);
/// Sorts Cuts and drops repeats.
void normalizeCuts(std::vector<uint64_t> &Cuts);
/// Keeps, of the sorted Cuts of Bytes, those in Fixed (sorted: symbol
/// starts) and those that bound a large item, and of the others (records and
/// strings) those after an item whose content hash ends a group: small items
/// are stored a few together, since each block costs a record larger than
/// they are, and the groups follow the contents, so that a changed item
/// rewrites its own group only. An item ends its group when the top EndBits
/// bits of its mixed hash are set (one in 2^EndBits).
void groupSmallItems(std::string_view Bytes, std::vector<uint64_t> &Cuts,
                     const std::vector<uint64_t> &Fixed, unsigned EndBits = 3);

} // namespace vorn::mccasformats::v1
