#include "DIECodec.h"
#include "ElfFieldSites.h"
#include "OutputSink.h"
#include "RefSearch.h"
#include "vorn/support/Hex.h"

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <array>
#include <bit>
#include <deque>
#include <optional>
#include <unordered_map>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace vorn::mccasformats::v1::diecodec {

using namespace vorn::dwarf;
using namespace dwarfcodec;
using namespace coding;

namespace {

// Recursion depth of the block and DIE walks; DWARF from compilers nests a
// few dozen levels at most.
constexpr unsigned MaxDepth = 256;

enum class Route {
  Main, Address, Ref, DistinctFixed, DistinctLEB, FileNumber, Line, Expr, Indirect, Sibling,
  SectionOffset, LocalRef, String
};

Route routeOf(uint16_t Attr, uint16_t Form) {
  switch (Form) {
  case DW_FORM_addr:
    return Route::Address;
  case DW_FORM_ref1: case DW_FORM_ref2: case DW_FORM_ref4: case DW_FORM_ref8:
  case DW_FORM_ref_udata:
    // A sibling is where the DIE's subtree ends: the block codes it against
    // that end, so it is position-independent. An object pointer names a
    // child of its DIE: the block codes it against the DIE.
    if (Attr == DW_AT_sibling && Form != DW_FORM_ref_udata)
      return Route::Sibling;
    return Attr == DW_AT_object_pointer ? Route::LocalRef : Route::Ref;
  case DW_FORM_sec_offset:
    return Route::SectionOffset;
  case DW_FORM_strp: case DW_FORM_line_strp:
    return Route::String;
  case DW_FORM_strp_sup:
  case DW_FORM_GNU_ref_alt: case DW_FORM_GNU_strp_alt: case DW_FORM_ref_addr:
  case DW_FORM_strx1: case DW_FORM_strx2: case DW_FORM_strx3: case DW_FORM_strx4:
  case DW_FORM_addrx1: case DW_FORM_addrx2: case DW_FORM_addrx3: case DW_FORM_addrx4:
  case DW_FORM_ref_sup4: case DW_FORM_ref_sup8:
    return Route::DistinctFixed;
  case DW_FORM_strx: case DW_FORM_addrx: case DW_FORM_loclistx: case DW_FORM_rnglistx:
  case DW_FORM_GNU_addr_index: case DW_FORM_GNU_str_index:
    return Route::DistinctLEB;
  case DW_FORM_indirect:
    return Route::Indirect;
  case DW_FORM_exprloc: case DW_FORM_block1:
    return Route::Expr;
  default:
    break;
  }
  bool Constant = Form == DW_FORM_data1 || Form == DW_FORM_data2 || Form == DW_FORM_data4 ||
                  Form == DW_FORM_data8 || Form == DW_FORM_udata;
  if ((Attr == DW_AT_decl_file || Attr == DW_AT_call_file) && Constant)
    return Route::FileNumber;
  if ((Attr == DW_AT_decl_line || Attr == DW_AT_call_line) && Constant)
    return Route::Line;
  return Route::Main;
}

bool isConstantForm(uint16_t Form) {
  return Form == DW_FORM_data1 || Form == DW_FORM_data2 || Form == DW_FORM_data4 ||
         Form == DW_FORM_data8 || Form == DW_FORM_udata;
}

/// Source lines of one block: the first line attribute of the block is its
/// base and goes to the unit's address stream (against the previous base);
/// the others are stored against the base, so that a block whose source moved
/// as a whole stays the same.
struct LineBase {
  bool Set = false;
  uint64_t Value = 0;
};

/// The sizes of fixed-size values under one unit's parameters: every
/// attribute of every DIE asks, so the common forms are looked up once a unit.
class FormSizes {
public:
  explicit FormSizes(const FormParams &P) : P(P) {
    for (size_t F = 0; F < Common.size(); ++F) {
      std::optional<uint8_t> N = getFixedFormByteSize(dwarf::Form(F), P);
      Common[F] = N ? static_cast<int8_t>(*N) : -1;
    }
  }
  /// The size of a value of Form when it does not depend on the bytes.
  std::optional<uint8_t> fixed(uint16_t Form) const {
    if (Form >= Common.size())
      return getFixedFormByteSize(dwarf::Form(Form), P);
    if (Common[Form] < 0)
      return std::nullopt;
    return static_cast<uint8_t>(Common[Form]);
  }
  /// The same, 0 for the forms that have none.
  size_t fixedOrZero(uint16_t Form) const { return fixed(Form).value_or(0); }

  /// Bytes of a value of a form kept whole, at the start of B. The forms most
  /// DIEs use (fixed sizes, LEB128 constants, inline strings) are sized here
  /// directly; the rest, and every failure, as the DWARF reader sizes them.
  bool raw(std::string_view B, uint16_t Form, size_t &Len) const {
    if (std::optional<uint8_t> N = fixed(Form)) {
      if (*N > B.size())
        return false;
      Len = *N;
      return true;
    }
    uint64_t V;
    if ((Form == DW_FORM_udata || Form == DW_FORM_sdata) &&
        scanLEB(B, V, Form == DW_FORM_sdata, Len))
      return true;
    if (Form == DW_FORM_string) {
      size_t Nul = B.find('\0');
      if (Nul != std::string_view::npos) {
        Len = Nul + 1;
        return true;
      }
    }
    Expected<FormValueExtent> X =
        getFormValueExtent(dwarf::Form(Form), DataExtractor(B, true, P.AddrSize), 0, P);
    if (!X) {
      consumeError(X.takeError());
      return false;
    }
    Len = X->End;
    return true;
  }

private:
  FormParams P;
  std::array<int8_t, 0x30> Common; // the DWARF 5 forms; -1: no fixed size
};

struct DIEState {
  bool HasLow = false, HasHigh = false;
  uint64_t Low = 0, High = 0;
  /// A sibling attribute whose value waits for the end of the subtree: where
  /// it goes and its width.
  bool HasSibling = false;
  size_t SiblingAt = 0, SiblingSize = 0;
  uint64_t SiblingValue = 0;
  /// Offsets of the DIE's location views and location list (splitting).
  std::optional<uint64_t> Views, List;
};

/// Values by block name (24 bits, not 0), open addressing: a unit names
/// every subtree block, and node-based maps spent more on allocation than
/// the lookups.
class NameTable {
public:
  /// The value of Name, or null.
  uint64_t *find(uint32_t Name) {
    if (Slots.empty())
      return nullptr;
    for (size_t I = hash(Name);; I = (I + 1) & (Slots.size() - 1)) {
      if (Slots[I].first == Name)
        return &Slots[I].second;
      if (Slots[I].first == 0)
        return nullptr;
    }
  }
  /// The value of Name, made V when it had none; New says which.
  uint64_t &insert(uint32_t Name, uint64_t V, bool &New) {
    if (2 * (Used + 1) > Slots.size())
      grow();
    size_t I = hash(Name);
    for (; Slots[I].first != 0; I = (I + 1) & (Slots.size() - 1))
      if (Slots[I].first == Name) {
        New = false;
        return Slots[I].second;
      }
    ++Used;
    New = true;
    Slots[I] = {Name, V};
    return Slots[I].second;
  }
  bool empty() const { return Used == 0; }

private:
  size_t hash(uint32_t Name) const {
    return (Name * 0x9e3779b1u >> 8) & (Slots.size() - 1);
  }
  void grow() {
    std::vector<std::pair<uint32_t, uint64_t>> Old(std::max<size_t>(64, 2 * Slots.size()));
    Old.swap(Slots);
    Used = 0;
    for (const auto &[Name, V] : Old)
      if (Name != 0) {
        bool New;
        insert(Name, V, New);
      }
  }
  std::vector<std::pair<uint32_t, uint64_t>> Slots;
  size_t Used = 0;
};

/// The predictions of a unit's references and section offsets.
struct RefPredictions {
  /// The previous section offset into the range lists, and into any other
  /// section (location lists and their views, mostly): a scope's ranges
  /// and its variables' locations interleave, and one grown location list
  /// must not shift every range offset coded after it.
  std::array<uint64_t, 2> LastOffset{};
  uint64_t &sectionOffset(uint16_t Attr) { return LastOffset[Attr == DW_AT_ranges]; }
  /// References, by attribute (those at 0x80 and above share slot 0): the
  /// last RecentTargets distinct targets, most recent first. A reference is
  /// coded against the one of them that codes shortest, so that a target
  /// referred to again, or one near it, costs a byte or two, and a
  /// reference is coded against a target in its own neighbourhood: when DIEs
  /// are added between, only the references that cross them change.
  static constexpr unsigned RecentTargets = 31, Escape = 31;
  /// A reference by the name of the subtree block its target lies in:
  /// `uleb 63` (a block done before the DIE) or `uleb 95` (a block after
  /// it), then `u24` name, for a target at the block's start; for one
  /// inside it `uleb 127` or `uleb 159`, the name and `uleb` offset in the
  /// block. References whose
  /// every recent target codes in NamedFrom bytes or more are coded so where
  /// the name is the block's alone: a far target's offset moves with every
  /// DIE added between, its block's name does not.
  static constexpr uint64_t NamedBehind = 1u << 5 | Escape, NamedAhead = 2u << 5 | Escape,
                            NamedBehindInside = 3u << 5 | Escape,
                            NamedAheadInside = 4u << 5 | Escape;
  static constexpr unsigned NamedFrom = 3;
  static constexpr size_t NameBytes = 3;
  static constexpr uint64_t SharedName = UINT64_MAX;
  /// A target named ahead is a recent target too, known by its block's name
  /// and its offset in the block until that block is done: `name << 40 |
  /// offset` (pending(), the offset below 2^40, as every unit offset is);
  /// until then a reference can name it again exactly, not code a delta
  /// against it.
  static constexpr unsigned PendingShift = 40;
  static uint32_t pending(uint64_t Target) {
    return static_cast<uint32_t>(Target >> PendingShift);
  }
  static uint64_t pendingTarget(uint32_t Name, uint64_t Inner) {
    return uint64_t(Name) << PendingShift | Inner;
  }
  struct Recent {
    uint8_t Count = 0;
    /// How many of the targets are named ahead.
    uint8_t Pending = 0;
    /// RecentTargets used, one more (zero) so that the search reads whole
    /// vectors; all zero at first, so that the one candidate of an empty
    /// list is 0.
    uint64_t Targets[TargetSlots] = {};
  };
  std::array<Recent, 0x80> Refs;
  /// The names of the blocks ahead that targets in the lists lie in, and
  /// which lists (a bit per list, two words in PendingLists).
  NameTable PendingIn;
  std::vector<std::array<uint64_t, 2>> PendingLists;

  /// The subtree blocks done so far by name: the unit offset of the one
  /// block with that name, or SharedName.
  NameTable StartOf;
  /// A subtree block's name: the low 24 bits of the XXH3 (64-bit) of its
  /// contents, seeded with the XXH3 of its payload; 0 is no name. Its
  /// contents are the distinct data its DIEs hold but for references, then
  /// what each reference names (targetOf): not the offsets it refers to, so
  /// that a name stays when DIEs are added elsewhere, but the names of the
  /// blocks it refers to, so that blocks that differ only in their targets
  /// (pointer types, say) have names of their own.
  static uint32_t blockName(std::string_view Payload, std::string_view Contents) {
    uint64_t Seed = XXH3_64bits(Payload.data(), Payload.size());
    return static_cast<uint32_t>(XXH3_64bits_withSeed(Contents.data(), Contents.size(), Seed) &
                                 0xffffff);
  }
  /// What a reference of a subtree block [Start, End) to V puts into the
  /// block's contents, Behind being the block done before it that holds V
  /// (if any): `B`, u32 name and u64 offset in that block; `W` and the u64
  /// offset in the block itself; `O` for a target before the block in no
  /// subtree block; `A` for one after it.
  struct DoneBlock {
    uint64_t Start, End;
    uint32_t Name;
  };
  static void targetOf(uint64_t V, uint64_t Start, uint64_t End, const DoneBlock *Behind,
                       std::string &Contents) {
    if (Behind) {
      Contents.push_back('B');
      putLE(Behind->Name, 4, Contents);
      putLE(V - Behind->Start, 8, Contents);
    } else if (V >= Start && V < End) {
      Contents.push_back('W');
      putLE(V - Start, 8, Contents);
    } else {
      Contents.push_back(V < Start ? 'O' : 'A');
    }
  }
  void blockDone(uint32_t Name, uint64_t Start) {
    if (Name == 0)
      return;
    // Targets named ahead in this block are now known (PendingIn may name
    // an entry that has left its list since).
    if (uint64_t *Lists = PendingIn.empty() ? nullptr : PendingIn.find(Name)) {
      std::array<uint64_t, 2> &Bits = PendingLists[*Lists];
      for (unsigned W = 0; W < 2; ++W)
        for (uint64_t B = Bits[W]; B != 0; B &= B - 1) {
          Recent &R = Refs[64 * W + std::countr_zero(B)];
          for (unsigned J = 0; J < R.Count; ++J)
            if (pending(R.Targets[J]) == Name) {
              R.Targets[J] = Start + (R.Targets[J] & ((uint64_t(1) << PendingShift) - 1));
              --R.Pending;
            }
        }
      Bits = {0, 0};
    }
    bool New;
    uint64_t &At = StartOf.insert(Name, Start, New);
    if (!New)
      At = SharedName;
  }
  /// The block a reference may name, and whether it lies after the DIE.
  struct NamedTarget {
    bool Ahead;
    uint32_t Name;
    uint64_t Inner;
  };
  /// A reference to a block ahead: where its value goes once that block is
  /// done (decoding).
  struct AheadRef {
    uint32_t Name = 0;
    uint64_t Inner = 0;
  };

  static unsigned slot(uint16_t Attr) { return Attr < 0x80 ? Attr : 0; }
  Recent &recent(uint16_t Attr) { return Refs[slot(Attr)]; }
  /// Puts Target first in the list of Attr (pendingTarget for a target
  /// ahead).
  void referred(uint16_t Attr, uint64_t Target) {
    Recent &R = recent(Attr);
    unsigned At = 0;
    while (At < R.Count && R.Targets[At] != Target)
      ++At;
    moveToFront(Attr, At, Target);
  }
  /// Makes Target the most recent, At being its place in the list (Count
  /// when it is not there).
  void moveToFront(uint16_t Attr, unsigned At, uint64_t Target) {
    Recent &R = recent(Attr);
    bool New = At == R.Count;
    if (At == R.Count && R.Count < RecentTargets)
      ++R.Count;
    if (At == RecentTargets) {
      At = RecentTargets - 1;
      R.Pending -= pending(R.Targets[At]) != 0;
    }
    std::copy_backward(R.Targets, R.Targets + At, R.Targets + At + 1);
    R.Targets[0] = Target;
    if (uint32_t Name = pending(Target); Name != 0 && New) {
      ++R.Pending;
      bool Added;
      uint64_t &Lists = PendingIn.insert(Name, PendingLists.size(), Added);
      if (Added)
        PendingLists.push_back({0, 0});
      unsigned S = slot(Attr);
      PendingLists[Lists][S / 64] |= uint64_t(1) << (S % 64);
    }
  }
  /// `uleb(zigzag(delta) << 5 | j)` against target j (0 when there is none
  /// yet), or, for a delta too wide for that, `uleb 31` and `uleb
  /// zigzag(delta)` against target 0 (or 0).
  /// NamedOf() gives the block V may be named by, or null; it is asked only
  /// when the reference is far from every recent target or its list holds
  /// targets named ahead.
  template <typename NamedFn>
  void putRef(uint16_t Attr, uint64_t V, size_t N, NamedFn NamedOf, std::string &Out) {
    Recent &R = recent(Attr);
    const NamedTarget *Named = nullptr;
    bool Asked = false;
    auto Ask = [&] {
      if (!Asked) {
        Named = NamedOf();
        Asked = true;
      }
      return Named;
    };
    // Every reference of every DIE comes here, and most match no target
    // within a byte, so every target is tried at once (refCodes): a code's
    // length grows with the delta, so the shortest is that of the smallest
    // delta, and the first target whose delta codes that short is taken.
    unsigned End = std::max<unsigned>(R.Count, 1);
    alignas(64) uint64_t Z[TargetSlots];
    RefSearch S;
    if (N == 0 || N > 8) {
      for (unsigned J = 0; J < End; ++J)
        Z[J] = zigzag(fieldDelta(V, R.Targets[J], N));
      S.Min = UINT64_MAX;
      for (unsigned J = 0; J < End; ++J)
        S.Min = std::min(S.Min, Z[J] < TooWideCode ? Z[J] : UINT64_MAX);
      S.At = 0;
      while (S.At < R.Count && R.Targets[S.At] != V)
        ++S.At;
    } else {
      S = refCodes(R.Targets, R.Count, V, 64 - 8 * static_cast<unsigned>(N), Z);
    }
    uint64_t EscapeZ = Z[0];
    if (R.Pending != 0) {
      // A target named ahead is no base for a delta; it is the very target
      // of a reference that names it again.
      uint64_t Again = Ask() && Named->Ahead ? pendingTarget(Named->Name, Named->Inner) : 0;
      S.Min = UINT64_MAX;
      for (unsigned J = 0; J < End; ++J) {
        if (R.Count && pending(R.Targets[J]) != 0) {
          if (R.Targets[J] == Again) {
            putULEB(J, Out);
            moveToFront(Attr, J, Again);
            return;
          }
          Z[J] = TooWideCode;
        }
        S.Min = std::min(S.Min, Z[J] < TooWideCode ? Z[J] : UINT64_MAX);
      }
      if (pending(R.Targets[0]) != 0)
        EscapeZ = zigzag(fieldDelta(V, 0, N));
    }
    // A far target is named by its block where it can be.
    if ((S.Min == UINT64_MAX || S.Min >= uint64_t(1) << (7 * (NamedFrom - 1) - 5)) && Ask()) {
      bool Inside = Named->Inner != 0;
      putULEB(Named->Ahead ? (Inside ? NamedAheadInside : NamedAhead)
                           : (Inside ? NamedBehindInside : NamedBehind),
              Out);
      putLE(Named->Name, NameBytes, Out);
      if (Inside)
        putULEB(Named->Inner, Out);
      referred(Attr, Named->Ahead ? pendingTarget(Named->Name, Named->Inner) : V);
      return;
    }
    if (S.Min == UINT64_MAX) {
      putULEB(Escape, Out);
      putULEB(EscapeZ, Out);
    } else {
      // `uleb(Z << 5 | j)` takes (bit_width(Z) + 11) / 7 bytes; every Z below
      // Limit codes in as few bytes as Min.
      unsigned Size = (static_cast<unsigned>(std::bit_width(S.Min)) + 11) / 7;
      uint64_t Limit = uint64_t(1) << (7 * Size - 5);
      unsigned J = 0;
      while (Z[J] >= Limit)
        ++J;
      putULEB(Z[J] << 5 | J, Out);
    }
    moveToFront(Attr, S.At, V);
  }
  /// Reads a reference; one to a block ahead sets Ahead (its name nonzero)
  /// and leaves V 0.
  bool takeRef(Reader &In, uint16_t Attr, size_t N, uint64_t &V, AheadRef &Ahead) {
    Recent &R = recent(Attr);
    uint64_t C, Z;
    if (!In.uleb(C))
      return false;
    if (C == NamedBehind || C == NamedAhead || C == NamedBehindInside || C == NamedAheadInside) {
      uint64_t Name, Inner = 0;
      bool Inside = C == NamedBehindInside || C == NamedAheadInside;
      if (!In.fixed(NameBytes, Name) || Name == 0 ||
          (Inside && (!In.uleb(Inner) || Inner == 0 || (Inner >> PendingShift) != 0)))
        return false;
      if (C == NamedAhead || C == NamedAheadInside) {
        Ahead = {static_cast<uint32_t>(Name), Inner};
        V = 0;
        referred(Attr, pendingTarget(Ahead.Name, Inner));
        return true;
      }
      uint64_t *At = StartOf.find(static_cast<uint32_t>(Name));
      if (!At || *At == SharedName)
        return false;
      V = *At + Inner;
      if (V < Inner || (N < 8 && (V >> (8 * N)) != 0))
        return false;
      referred(Attr, V);
      return true;
    }
    unsigned J = static_cast<unsigned>(C & 31);
    uint64_t Pred;
    if (J == Escape) {
      if (C != Escape || !In.uleb(Z))
        return false;
      J = 0;
      Pred = R.Count && pending(R.Targets[0]) == 0 ? R.Targets[0] : 0;
    } else {
      Z = C >> 5;
      if (J >= std::max<unsigned>(R.Count, 1))
        return false;
      if (R.Count && pending(R.Targets[J]) != 0) {
        // The same target named ahead again.
        if (Z != 0)
          return false;
        Ahead = {pending(R.Targets[J]), R.Targets[J] & ((uint64_t(1) << PendingShift) - 1)};
        V = 0;
        moveToFront(Attr, J, R.Targets[J]);
        return true;
      }
      Pred = R.Count ? R.Targets[J] : 0;
    }
    V = applyFieldDelta(Pred, unzigzag(Z), N);
    if (Z == 0 && R.Count && V == R.Targets[J])
      moveToFront(Attr, J, V); // target J again (the targets are distinct)
    else
      referred(Attr, V);
    return true;
  }
};

uint64_t constantValue(std::string_view Raw, uint16_t Form) {
  if (Form != DW_FORM_udata)
    return readLE(Raw);
  Reader R(Raw);
  uint64_t V = 0;
  R.uleb(V);
  return V;
}

class Splitter {
public:
  Splitter(std::string_view Unit, const DWARFUnitHeader &U, const AbbrevTable &A,
           const UnitStrings &Strings, bool NameFar)
      : Unit(Unit), UnitData(Unit, true, U.getAddressByteSize()), P(U.getFormParams()),
        Sizes(P), A(A), Strings(Strings), Pos(U.getSize()), NameFar(NameFar) {}

  Expected<SplitUnit> run() {
    Expected<size_t> Root = makeBlock(0, true);
    if (!Root)
      return Root.takeError();
    if (Pos != Unit.size())
      return codecError("%zu bytes after the unit DIE's tree at unit offset 0x%zx",
                        Unit.size() - Pos, Pos);
    codeRefs();
    return std::move(Out);
  }

private:
  /// A reference met by the walk, coded once every block's name is known.
  struct PendingRef {
    size_t RawAt;        // where it goes in the distinct data without references
    size_t BlocksBefore; // blocks started before it
    uint64_t V, From;    // its target and the DIE's offset
    uint16_t Attr;
    uint8_t N;  // the field's width (8 for DW_FORM_ref_udata)
    bool Fixed; // of a fixed-size form
  };
  /// A subtree block: where it lies, its payload, its distinct data without
  /// references and its references (in PendingRefs).
  struct SubtreeBlock : RefPredictions::DoneBlock {
    size_t PayloadStart, PayloadSize, RawStart, RawEnd, RefBegin, RefEnd;
  };

  /// Names the subtree blocks in order (RefPredictions::blockName), each
  /// after the blocks before it.
  void nameBlocks() {
    std::string &Contents = Scratch.Contents;
    std::vector<uint64_t> &Starts = Scratch.Starts;
    Starts.clear();
    for (const SubtreeBlock &D : Done)
      Starts.push_back(D.Start);
    for (size_t I = 0; I < Done.size(); ++I) {
      SubtreeBlock &D = Done[I];
      Contents.assign(Out.Distinct, D.RawStart, D.RawEnd - D.RawStart);
      for (size_t R = D.RefBegin; R < D.RefEnd; ++R) {
        uint64_t V = PendingRefs[R].V;
        const SubtreeBlock *Behind = nullptr;
        if (V < D.Start) {
          size_t B = blockOf(V, I);
          if (B != NoBlock)
            Behind = &Done[B];
        }
        RefPredictions::targetOf(V, D.Start, D.End, Behind, Contents);
      }
      D.Name = RefPredictions::blockName(
          std::string_view(Out.Payloads).substr(D.PayloadStart, D.PayloadSize), Contents);
    }
  }

  /// Puts the references into the distinct data, in order, each against
  /// the recent targets of its attribute or by the name of its target's
  /// block (one done before its DIE and named so alone so far, or one after
  /// it and named so alone in the unit), and moves the blocks' starts in it.
  static constexpr size_t NoBlock = SIZE_MAX;
  static constexpr size_t MinNamingStream = 8192;
  /// The subtree block among the first Limit that holds V, or NoBlock.
  size_t blockOf(uint64_t V, size_t Limit) const {
    const std::vector<uint64_t> &Starts = Scratch.Starts;
    size_t B = std::upper_bound(Starts.begin(), Starts.begin() + Limit, V) - Starts.begin();
    if (B == 0 || V >= Done[B - 1].End)
      return NoBlock;
    return B - 1;
  }

  void codeRefs() {
    // A unit's distinct data too short for several pieces is one block,
    // rewritten by any change: names, longer than the codes they replace,
    // would only make it longer; without names, the blocks need none.
    bool UseNames = NameFar && Out.Distinct.size() + 2 * PendingRefs.size() >= MinNamingStream;
    std::vector<uint32_t> &Names = Scratch.Names;
    Names.clear();
    if (UseNames) {
      nameBlocks();
      for (const SubtreeBlock &D : Done)
        Names.push_back(D.Name);
      std::sort(Names.begin(), Names.end());
    }
    auto Alone = [&](uint32_t Name) {
      auto [From, To] = std::equal_range(Names.begin(), Names.end(), Name);
      return To - From == 1;
    };
    // The distinct data without references moves to the scratch buffer,
    // whose room the coded data takes (buffers reused unit after unit).
    std::string &Raw = Scratch.Raw;
    Raw.swap(Out.Distinct);
    Out.Distinct.clear();
    Out.Distinct.reserve(Raw.size() + 2 * PendingRefs.size());
    size_t RawPos = 0, NextDone = 0, NextBlock = 0;
    auto MoveBlocks = [&](size_t Before) {
      for (; NextBlock < Before; ++NextBlock) {
        size_t &At = Out.Blocks[NextBlock].DistinctStart;
        At = Out.Distinct.size() + (At - RawPos);
      }
    };
    for (const PendingRef &P : PendingRefs) {
      MoveBlocks(P.BlocksBefore);
      Out.Distinct.append(Raw, RawPos, P.RawAt - RawPos);
      RawPos = P.RawAt;
      for (; UseNames && NextDone < Done.size() && Done[NextDone].End <= P.From; ++NextDone)
        Refs.blockDone(Done[NextDone].Name, Done[NextDone].Start);
      RefPredictions::NamedTarget T{};
      auto NamedOf = [&]() -> const RefPredictions::NamedTarget * {
        size_t B = P.Fixed && UseNames ? blockOf(P.V, Done.size()) : NoBlock;
        if (B == NoBlock || Done[B].Name == 0 ||
            ((P.V - Done[B].Start) >> RefPredictions::PendingShift) != 0)
          return nullptr;
        const SubtreeBlock &D = Done[B];
        bool Named = false;
        if (D.End <= P.From) {
          uint64_t *S = Refs.StartOf.find(D.Name);
          Named = S && *S == D.Start;
        } else if (D.Start > P.From) {
          Named = Alone(D.Name);
        }
        T = {D.Start > P.From, D.Name, P.V - D.Start};
        return Named ? &T : nullptr;
      };
      Refs.putRef(P.Attr, P.V, P.N, NamedOf, Out.Distinct);
    }
    MoveBlocks(Out.Blocks.size());
    Out.Distinct.append(Raw, RawPos, std::string::npos);
  }


  struct Builder {
    std::string Decls;
    // A block uses a few declarations: a list beats a map.
    std::vector<std::string_view> Local;
    std::string Entries;
    LineBase Line;
  };

  /// The builder of the block being made at a depth, emptied; the builders
  /// are kept from block to block so that their buffers are reused.
  Builder &builderFor(unsigned Depth) {
    if (Builders.size() <= Depth)
      Builders.resize(Depth + 1);
    Builder &B = Builders[Depth];
    B.Decls.clear();
    B.Local.clear();
    B.Entries.clear();
    B.Line = LineBase();
    return B;
  }

  Error readCode(uint64_t &Code) {
    size_t Start = Pos;
    if (!readCanonicalULEB(Unit, Pos, Code))
      return codecError("DIE at unit offset 0x%zx: abbreviation code truncated or not in its "
                        "shortest form",
                        Start);
    return Error::success();
  }

  /// Codes a sibling attribute of the DIE whose subtree ends at Pos into
  /// its place in the block's entries, against that end.
  void finishSibling(Builder &B, const DIEState &S) {
    if (!S.HasSibling)
      return;
    std::string Delta;
    putDelta(S.SiblingValue, Pos, S.SiblingSize, Delta);
    B.Entries.insert(S.SiblingAt, Delta);
  }

  Expected<size_t> makeBlock(unsigned Depth, bool ParentSplits) {
    if (Depth > MaxDepth)
      return codecError("DIEs nest deeper than %u at unit offset 0x%zx", MaxDepth, Pos);
    size_t Idx = Out.Blocks.size();
    size_t RefBegin = PendingRefs.size();
    Out.Blocks.emplace_back();
    Out.Blocks.back().DistinctStart = Out.Distinct.size();
    Out.Blocks.back().AddressStart = Out.Addresses.size();
    Builder &B = builderFor(Depth);
    size_t Offset = Pos;
    uint64_t Code;
    if (Error E = readCode(Code))
      return E;
    if (Code == 0)
      return codecError("null entry at unit offset 0x%zx where a DIE was expected", Offset);
    const AbbrevDecl *D;
    DIEState S;
    if (Error E = die(B, Code, Offset, D, S))
      return E;
    bool Splits = D->HasChildren && (Depth == 0 || (ParentSplits && (D->Tag == DW_TAG_namespace ||
                                                                     D->Tag == DW_TAG_module)));
    if (Splits) {
      for (;;) {
        size_t Save = Pos;
        uint64_t C;
        if (Error E = readCode(C))
          return E;
        if (C == 0)
          break;
        Pos = Save;
        Expected<size_t> Child = makeBlock(Depth + 1, true);
        if (!Child)
          return Child.takeError();
        Out.Blocks[Idx].Children.push_back(*Child);
      }
    } else if (D->HasChildren) {
      if (Error E = children(B, Depth + 1))
        return E;
    }
    finishSibling(B, S);
    std::string &Payloads = Out.Payloads;
    size_t Start = Payloads.size();
    Payloads.push_back(Splits ? 1 : 0);
    putULEB(B.Local.size(), Payloads);
    Payloads += B.Decls;
    Payloads += B.Entries;
    Out.Blocks[Idx].PayloadStart = Start;
    Out.Blocks[Idx].PayloadSize = Payloads.size() - Start;
    if (!Splits)
      Done.push_back({{Offset, Pos, 0},
                      Start,
                      Payloads.size() - Start,
                      Out.Blocks[Idx].DistinctStart,
                      Out.Distinct.size(),
                      RefBegin,
                      PendingRefs.size()});
    return Idx;
  }

  Error children(Builder &B, unsigned Depth) {
    if (Depth > MaxDepth)
      return codecError("DIEs nest deeper than %u at unit offset 0x%zx", MaxDepth, Pos);
    for (;;) {
      size_t Offset = Pos;
      uint64_t Code;
      if (Error E = readCode(Code))
        return E;
      if (Code == 0) {
        B.Entries.push_back(0);
        return Error::success();
      }
      const AbbrevDecl *D;
      DIEState S;
      if (Error E = die(B, Code, Offset, D, S))
        return E;
      if (D->HasChildren)
        if (Error E = children(B, Depth + 1))
          return E;
      finishSibling(B, S);
    }
  }

  Error die(Builder &B, uint64_t Code, size_t Offset, const AbbrevDecl *&D, DIEState &S) {
    D = A.find(Code);
    if (!D)
      return codecError("DIE at unit offset 0x%zx: abbreviation code %llu is not declared",
                        Offset, static_cast<unsigned long long>(Code));
    std::string_view Body = D->Body;
    // A body declared under one code only is found by where it lies.
    auto L = D->Ambiguous ? std::find(B.Local.begin(), B.Local.end(), Body)
                          : std::find_if(B.Local.begin(), B.Local.end(), [&](std::string_view V) {
                              return V.data() == Body.data();
                            });
    if (L == B.Local.end()) {
      L = B.Local.insert(L, Body);
      B.Decls += Body;
    }
    putULEB(static_cast<uint64_t>(L - B.Local.begin()) + 1, B.Entries);
    if (D->Ambiguous)
      putULEB(Code, Out.Distinct);
    for (const AttrSpec &Spec : D->Specs) {
      // Values kept whole at a size the form fixes (most) are copied here.
      if (static_cast<Route>(Spec.Route) == Route::Main && Spec.Attr != DW_AT_high_pc) {
        std::optional<uint8_t> N = Sizes.fixed(Spec.Form);
        if (N && *N <= Unit.size() - Pos) {
          B.Entries.append(Unit.data() + Pos, *N);
          Pos += *N;
          continue;
        }
      }
      if (Error E = attr(B, Spec.Attr, Spec.Form, static_cast<Route>(Spec.Route), Offset, true, S))
        return E;
    }
    if (S.HasLow && S.HasHigh)
      AddrPred = S.Low + S.High;
    if (S.Views && S.List)
      Out.LocationViews.emplace_back(*S.Views, *S.List);
    return Error::success();
  }

  [[gnu::cold]] static Error badValue(uint64_t DIEOffset, uint16_t Attr, uint16_t Form,
                                      size_t Start) {
    return codecError("DIE at unit offset 0x%llx: bad value of attribute 0x%x (form 0x%x) at "
                      "unit offset 0x%zx",
                      static_cast<unsigned long long>(DIEOffset), Attr, Form, Start);
  }

  /// Reads an N-byte value (1 to 8 bytes) at Pos.
  bool fixedValue(size_t N, uint64_t &V) {
    if (N == 0 || N > 8 || N > Unit.size() - Pos)
      return false;
    V = readLE(Unit.substr(Pos, N));
    Pos += N;
    return true;
  }

  Error attr(Builder &B, uint16_t Attr, uint16_t Form, Route How, uint64_t DIEOffset,
             bool AllowIndirect, DIEState &S) {
    size_t Start = Pos;
    auto Bad = [this, DIEOffset, Attr, Form, Start] {
      return badValue(DIEOffset, Attr, Form, Start);
    };
    auto Fixed = [this](size_t N, uint64_t &V) { return fixedValue(N, V); };
    uint64_t V;
    size_t N = Sizes.fixedOrZero(Form);
    switch (How) {
    case Route::Indirect:
      if (!AllowIndirect || !readCanonicalULEB(Unit, Pos, V) || V > 0xffff ||
          V == DW_FORM_indirect)
        return Bad();
      putULEB(V, B.Entries);
      return attr(B, Attr, static_cast<uint16_t>(V), routeOf(Attr, static_cast<uint16_t>(V)),
                  DIEOffset, false, S);
    case Route::Address:
      if (!Fixed(N, V))
        return Bad();
      putDelta(V, AddrPred, N, Out.Addresses);
      AddrPred = V;
      if (Attr == DW_AT_low_pc) {
        S.HasLow = true;
        S.Low = V;
      }
      return Error::success();
    case Route::Ref:
      if (Form == DW_FORM_ref_udata) {
        if (!readCanonicalULEB(Unit, Pos, V))
          return Bad();
        PendingRefs.push_back({Out.Distinct.size(), Out.Blocks.size(), V, DIEOffset, Attr, 8, false});
      } else {
        if (!Fixed(N, V))
          return Bad();
        PendingRefs.push_back({Out.Distinct.size(), Out.Blocks.size(), V, DIEOffset, Attr,
                               static_cast<uint8_t>(N), true});
      }
      return Error::success();
    case Route::LocalRef:
      if (Form == DW_FORM_ref_udata ? !readCanonicalULEB(Unit, Pos, V) : !Fixed(N, V))
        return Bad();
      putDelta(V, DIEOffset, Form == DW_FORM_ref_udata ? 8 : N, B.Entries);
      return Error::success();
    case Route::Sibling:
      // Coded once the subtree's end is known (finishSibling).
      if (S.HasSibling || !Fixed(N, V))
        return Bad();
      S.HasSibling = true;
      S.SiblingAt = B.Entries.size();
      S.SiblingSize = N;
      S.SiblingValue = V;
      return Error::success();
    case Route::SectionOffset:
      if (!Fixed(N, V))
        return Bad();
      putDelta(V, Refs.sectionOffset(Attr), N, Out.Distinct);
      Refs.sectionOffset(Attr) = V;
      if (Attr == DW_AT_GNU_locviews)
        S.Views = V;
      else if (Attr == DW_AT_location)
        S.List = V;
      return Error::success();
    case Route::String: {
      if (!Fixed(N, V))
        return Bad();
      if (Form == DW_FORM_strp && Strings.StrZero) {
        if (V != 0)
          return codecError("DW_FORM_strp value 0x%llx at unit offset 0x%zx is not 0",
                            static_cast<unsigned long long>(V), Start);
        return Error::success();
      }
      const StringIndex *Index = Form == DW_FORM_strp ? Strings.Str : Strings.LineStr;
      if (Index) {
        uint32_t Hash = Index->hashAt(V).value_or(0);
        putLE(Hash, StringHashBytes, Out.Distinct);
        if (Hash != 0)
          return Error::success();
      }
      putULEB(V, Out.Distinct);
      return Error::success();
    }
    case Route::DistinctFixed:
      if (!Fixed(N, V))
        return Bad();
      putULEB(V, Out.Distinct);
      return Error::success();
    case Route::DistinctLEB:
      if (!readCanonicalULEB(Unit, Pos, V))
        return Bad();
      putULEB(V, Out.Distinct);
      return Error::success();
    case Route::FileNumber:
      if (Form == DW_FORM_udata ? !readCanonicalULEB(Unit, Pos, V) : !Fixed(N, V))
        return Bad();
      putULEB(V, Out.Distinct);
      return Error::success();
    case Route::Line:
      if (Form == DW_FORM_udata ? !readCanonicalULEB(Unit, Pos, V) : !Fixed(N, V))
        return Bad();
      if (!B.Line.Set) {
        B.Line = {true, V};
        putDelta(V, LinePred, 8, Out.Addresses);
        LinePred = V;
      } else {
        putDelta(V, B.Line.Value, 8, B.Entries);
      }
      return Error::success();
    case Route::Expr: {
      Expected<FormValueExtent> X = getFormValueExtent(dwarf::Form(Form), UnitData, Pos, P);
      if (!X) {
        consumeError(X.takeError());
        return Bad();
      }
      size_t Body = X->ContentOffset;
      uint64_t L = X->End - Body;
      if (L == 1u + P.AddrSize && static_cast<uint8_t>(Unit[Body]) == DW_OP_addr) {
        B.Entries += Unit.substr(Pos, Body + 1 - Pos);
        V = readLE(Unit.substr(Body + 1, P.AddrSize));
        putDelta(V, AddrPred, P.AddrSize, Out.Addresses);
        AddrPred = V;
      } else {
        B.Entries += Unit.substr(Pos, X->End - Pos);
      }
      Pos = X->End;
      return Error::success();
    }
    case Route::Main: {
      size_t Len;
      if (!Sizes.raw(Unit.substr(Pos), Form, Len))
        return Bad();
      std::string_view Raw = Unit.substr(Pos, Len);
      if (Attr == DW_AT_high_pc && isConstantForm(Form)) {
        S.HasHigh = true;
        S.High = constantValue(Raw, Form);
      }
      B.Entries += Raw;
      Pos += Len;
      return Error::success();
    }
    }
    return Bad();
  }

  std::string_view Unit;
  DataExtractor UnitData;
  FormParams P;
  FormSizes Sizes;
  const AbbrevTable &A;
  UnitStrings Strings;
  size_t Pos;
  bool NameFar;
  uint64_t AddrPred = 0, LinePred = 0;
  RefPredictions Refs;
  SplitUnit Out;
  std::deque<Builder> Builders; // references stay valid as it grows
  /// Buffers of one thread's splits, kept from unit to unit.
  struct ScratchBuffers {
    std::vector<PendingRef> PendingRefs;
    std::vector<SubtreeBlock> Done;
    std::vector<uint32_t> Names;
    std::vector<uint64_t> Starts;
    std::string Raw, Contents;
  };
  static ScratchBuffers &scratch() {
    static thread_local ScratchBuffers S;
    S.PendingRefs.clear();
    S.Done.clear();
    return S;
  }
  ScratchBuffers &Scratch = scratch();
  std::vector<PendingRef> &PendingRefs = Scratch.PendingRefs;
  std::vector<SubtreeBlock> &Done = Scratch.Done; // in unit order
};

class Decoder {
public:
  Decoder(const MCObjectProxy &Top, std::string_view Distinct, std::string_view Addresses,
          const DWARFUnitHeader &U, const AbbrevTable &A, const UnitStrings &Strings,
          DIEVisitor *V, size_t UnitStart, std::string &Out, elfcodec::InfoSiteRecorder *Sites)
      : Top(Top), DistBytes(Distinct), Dist(Distinct), Addrs(Addresses), P(U.getFormParams()),
        Sizes(P), A(A),
        Strings(Strings), V(V), Sites(Sites), UnitStart(UnitStart), Out(Out),
        Plans(A.Bodies.size()) {}

  Error run(const MCObjectProxy &Root) {
    if (Error E = block(Root, 0))
      return E;
    for (const Fixup &F : Fixups) {
      uint64_t *At = Refs.StartOf.find(F.Ref.Name);
      uint64_t V = At ? *At + F.Ref.Inner : 0;
      if (!At || *At == RefPredictions::SharedName || *At <= F.From || V < F.Ref.Inner ||
          (F.N < 8 && (V >> (8 * F.N)) != 0))
        return Top.makeError("the reference of the DIE at unit offset " + hexNumber(F.From) +
                             " names no block after it that is alone with its name");
      writeLE(Out.data() + F.At, V, F.N);
    }

    if (!Dist.atEnd())
      return Top.makeError(std::to_string(Dist.remaining()) +
                           " bytes of the unit's distinct data are left over");
    if (!Addrs.atEnd())
      return Top.makeError(std::to_string(Addrs.remaining()) +
                           " bytes of the unit's address data are left over");
    return Error::success();
  }

private:
  /// A reference to a block ahead, written once the unit is decoded.
  struct Fixup {
    size_t At; // in Out
    size_t N;
    uint64_t From;
    RefPredictions::AheadRef Ref;
  };
  std::vector<Fixup> Fixups;
  /// The distinct data the subtree block being read holds but for
  /// references (its name is made of it), and where the part not yet in it
  /// starts.
  std::string NonRefs;
  size_t NonRefsFrom = 0;
  bool InSubtree = false;
  /// The references of that block: what each names, when its target is a
  /// block done before it, else its value (kept in Target's Start, End
  /// being 0) or, for a target ahead, nothing.
  struct BlockRef {
    bool Ahead;
    RefPredictions::DoneBlock Behind; // Name 0 when none
    uint64_t V;
  };
  std::vector<BlockRef> BlockRefs;
  /// The subtree blocks done, in unit order, with their names, and their
  /// starts; where the block being read starts.
  std::vector<RefPredictions::DoneBlock> DoneBlocks;
  std::vector<uint64_t> DoneStarts;
  uint64_t SubtreeStart = 0;
  /// Leaves the reference read from RefStart to here out of NonRefs and
  /// notes what it names.
  void noteRef(size_t RefStart, uint64_t V, bool Ahead) {
    if (!InSubtree)
      return;
    NonRefs.append(DistBytes.substr(NonRefsFrom, RefStart - NonRefsFrom));
    NonRefsFrom = Dist.pos();
    BlockRef R{Ahead, {0, 0, 0}, V};
    if (!Ahead && V < SubtreeStart) {
      size_t B = std::upper_bound(DoneStarts.begin(), DoneStarts.end(), V) - DoneStarts.begin();
      if (B != 0 && V < DoneBlocks[B - 1].End)
        R.Behind = DoneBlocks[B - 1];
    }
    BlockRefs.push_back(R);
  }

  struct Local {
    std::vector<const AbbrevTable::Body *> Decls;
  };

  /// How the attribute values of one declaration are rebuilt, made once a
  /// unit for each declaration its blocks use: a run of values kept whole at
  /// sizes their forms fix (most values) is one copy; the others are decoded
  /// one by one. A visitor is told every value, so it is served one by one.
  struct Step {
    uint32_t Copy = 0;  // bytes copied from the block first
    uint32_t First = 0; // the attribute they start with
    int32_t Spec = -1;  // then this attribute is decoded (-1: none)
  };
  struct Plan {
    uint32_t Begin = 0, End = 0; // in Steps
    bool Made = false;
  };

  const Plan &planFor(const AbbrevTable::Body &K) {
    Plan &P = Plans[K.Index];
    if (P.Made)
      return P;
    P.Begin = static_cast<uint32_t>(Steps.size());
    const std::vector<AttrSpec> &Specs = K.Decl->Specs;
    Step Cur;
    for (size_t I = 0; I < Specs.size(); ++I) {
      const AttrSpec &Spec = Specs[I];
      std::optional<uint8_t> N;
      // Such values hold no field sites: the recorder is not told them.
      if (static_cast<Route>(Spec.Route) == Route::Main && Spec.Attr != DW_AT_high_pc &&
          (N = Sizes.fixed(Spec.Form)) && !elfcodec::mayHoldSites(Spec.Form)) {
        if (Cur.Copy == 0)
          Cur.First = static_cast<uint32_t>(I);
        Cur.Copy += *N;
        continue;
      }
      Cur.Spec = static_cast<int32_t>(I);
      Steps.push_back(Cur);
      Cur = Step();
    }
    if (Cur.Copy)
      Steps.push_back(Cur);
    P.End = static_cast<uint32_t>(Steps.size());
    P.Made = true;
    return P;
  }

  /// The declaration table of the block being read at a depth; the tables
  /// are kept from block to block so that reading allocates little.
  Local &localFor(unsigned Depth) {
    if (Locals.size() <= Depth)
      Locals.resize(Depth + 1);
    Local &L = Locals[Depth];
    L.Decls.clear();
    return L;
  }

  /// Steps over a declaration body (tag, children flag, attribute pairs up
  /// to the terminating pair).
  static bool skipAbbrevBody(std::string_view B, size_t &Pos) {
    DataExtractor Data(B, true, 0);
    uint64_t Offset = Pos;
    if (Error E = DWARFAbbreviationDeclaration::skipBody(Data, &Offset, 0)) {
      consumeError(std::move(E));
      return false;
    }
    Pos = Offset;
    return true;
  }

  Error block(const MCObjectProxy &B, unsigned Depth) {
    if (B.getKind() != BlockKind::DIEData)
      return B.makeError("is not a DIE block");
    if (Depth > MaxDepth)
      return B.makeError("DIE blocks nest deeper than " + std::to_string(MaxDepth));
    std::string_view Payload = B.getPayload();
    Reader R(Payload);
    uint8_t Flag;
    uint64_t N;
    if (!R.byte(Flag) || Flag > 1 || !R.uleb(N) || N > R.remaining())
      return B.makeError("damaged DIE block header");
    Local &L = localFor(Depth);
    for (uint64_t I = 0; I < N; ++I) {
      size_t Pos = R.pos();
      if (!skipAbbrevBody(Payload, Pos))
        return B.makeError("declaration " + std::to_string(I) + " is truncated or invalid");
      std::string_view Body = Payload.substr(R.pos(), Pos - R.pos());
      R.seek(Pos);
      auto It = A.Bodies.find(Body);
      if (It == A.Bodies.end())
        return B.makeError("declaration " + std::to_string(I) +
                           " is not in the unit's abbreviation set");
      L.Decls.push_back(&It->second);
    }
    if (V)
      V->newBlock(B);
    LineBase Outer = Line;
    Line = LineBase();
    if (Flag == 1) {
      const AbbrevDecl *D;
      bool Null;
      DIEState S;
      if (Error E = entry(B, R, L, D, Null, S))
        return E;
      if (Null || !D->HasChildren)
        return B.makeError("a DIE whose children are blocks has no children");
      if (Error E = childBlocks(B, Depth, 0))
        return E;
      Out.put('\0');
      finishSibling(S);
      if (V)
        V->endTag(true);
    } else {
      if (B.getNumReferences() != 0)
        return B.makeError("a DIE subtree block has references");
      uint64_t Start = Out.size() - UnitStart;
      NonRefs.clear();
      BlockRefs.clear();
      NonRefsFrom = Dist.pos();
      InSubtree = true;
      SubtreeStart = Start;
      const AbbrevDecl *D;
      bool Null;
      DIEState S;
      if (Error E = entry(B, R, L, D, Null, S))
        return E;
      if (Null)
        return B.makeError("starts with a null entry");
      if (Error E = afterDIE(B, R, L, *D, S, Depth))
        return E;
      InSubtree = false;
      uint64_t End = Out.size() - UnitStart;
      NonRefs.append(DistBytes.substr(NonRefsFrom, Dist.pos() - NonRefsFrom));
      for (const BlockRef &R : BlockRefs) {
        if (R.Ahead)
          NonRefs.push_back('A');
        else
          RefPredictions::targetOf(R.V, Start, End, R.Behind.End ? &R.Behind : nullptr, NonRefs);
      }
      uint32_t Name = RefPredictions::blockName(Payload, NonRefs);
      DoneBlocks.push_back({Start, End, Name});
      DoneStarts.push_back(Start);
      Refs.blockDone(Name, Start);
    }

    if (!R.atEnd())
      return B.makeError(std::to_string(R.remaining()) + " bytes after the block's DIEs");
    Line = Outer;
    return Error::success();
  }

  /// The child DIE blocks of Parent (a DIE block, or a run of them at
  /// RunDepth), in order.
  Error childBlocks(const MCObjectProxy &Parent, unsigned Depth, unsigned RunDepth) {
    bool InRun = Parent.getKind() == BlockKind::Atom;
    Expected<std::vector<MCObjectProxy>> Run =
        InRun ? loadPayloadChildren(Parent) : Expected<std::vector<MCObjectProxy>>(
                                                  std::vector<MCObjectProxy>());
    if (!Run)
      return Run.takeError();
    size_t N = InRun ? Run->size() : Parent.getNumReferences();
    for (size_t I = 0; I < N; ++I) {
      Expected<MCObjectProxy> C = InRun ? Expected<MCObjectProxy>((*Run)[I]) : Parent.getChild(I);
      if (!C)
        return C.takeError();
      if (C->getKind() == BlockKind::Atom) {
        if (RunDepth >= MaxAtomRunDepth)
          return C->makeError("runs of DIE blocks nest deeper than " +
                              std::to_string(MaxAtomRunDepth) + " levels");
        if (Error E = childBlocks(*C, Depth, RunDepth + 1))
          return E;
        continue;
      }
      if (Error E = block(*C, Depth + 1))
        return E;
    }
    return Error::success();
  }

  /// Writes the sibling of the DIE whose subtree has just ended.
  void finishSibling(const DIEState &S) {
    if (S.HasSibling)
      writeLE(Out.data() + S.SiblingAt,
              applyFieldDelta(Out.size() - UnitStart, unzigzag(S.SiblingValue), S.SiblingSize),
              S.SiblingSize);
  }

  /// The children of a DIE just read (S its state), if it has any, and its
  /// end.
  Error afterDIE(const MCObjectProxy &B, Reader &R, const Local &L, const AbbrevDecl &D,
                 const DIEState &S, unsigned Depth) {
    if (!D.HasChildren) {
      finishSibling(S);
      if (V)
        V->endTag(false);
      return Error::success();
    }
    if (Depth + 1 > MaxDepth)
      return B.makeError("DIEs nest deeper than " + std::to_string(MaxDepth));
    for (;;) {
      const AbbrevDecl *C;
      bool Null;
      DIEState CS;
      if (Error E = entry(B, R, L, C, Null, CS))
        return E;
      if (Null) {
        finishSibling(S);
        if (V)
          V->endTag(true);
        return Error::success();
      }
      if (Error E = afterDIE(B, R, L, *C, CS, Depth + 1))
        return E;
    }
  }

  Error entry(const MCObjectProxy &B, Reader &R, const Local &L, const AbbrevDecl *&D,
              bool &Null, DIEState &S) {
    uint64_t Idx;
    if (!R.uleb(Idx))
      return B.makeError("an entry is cut short");
    Null = Idx == 0;
    if (Null) {
      Out.put('\0');
      return Error::success();
    }
    if (Idx > L.Decls.size())
      return B.makeError("entry names declaration " + std::to_string(Idx - 1) + " of " +
                         std::to_string(L.Decls.size()));
    const AbbrevTable::Body &K = *L.Decls[Idx - 1];
    D = K.Decl;
    uint64_t Code = K.Code;
    if (Code == 0) {
      const AbbrevDecl *Coded = Dist.uleb(Code) ? A.find(Code) : nullptr;
      if (!Coded || Coded->Body != D->Body)
        return Top.makeError("the distinct data gives no matching abbreviation code");
    }
    uint64_t DIEOffset = Out.size() - UnitStart;
    Out.uleb(Code);
    if (V)
      V->startTag(D->Tag, Code);
    if (Sites)
      Sites->die(UnitStart + DIEOffset);
    if (V) {
      if (Error E = attributes(B, R, *D, 0, DIEOffset, S))
        return E;
    } else {
      const Plan &Pl = planFor(K);
      for (uint32_t I = Pl.Begin; I < Pl.End; ++I) {
        const Step &St = Steps[I];
        std::string_view Raw;
        if (St.Copy) {
          if (!R.bytes(St.Copy, Raw)) {
            // One of them is cut short: the values one by one say which.
            if (Error E = attributes(B, R, *D, St.First, DIEOffset, S))
              return E;
            break;
          }
          Out.append(Raw);
        }
        if (St.Spec < 0)
          continue;
        const AttrSpec &Spec = D->Specs[St.Spec];
        size_t Start = Out.size();
        bool Distinct = false;
        if (Error E = valueInline(B, R, Spec.Attr, Spec.Form, static_cast<Route>(Spec.Route),
                                  DIEOffset, true, S, Distinct))
          return E;
        if (Sites && Spec.Form != DW_FORM_indirect)
          Sites->attribute(Spec.Attr, Spec.Form, Start, Out.from(Start));
      }
    }
    if (S.HasLow && S.HasHigh)
      AddrPred = S.Low + S.High;
    return Error::success();
  }

  /// The attribute values of D from its From-th on, each on its own, with
  /// the visitor and the site recorder told each.
  Error attributes(const MCObjectProxy &B, Reader &R, const AbbrevDecl &D, size_t From,
                   uint64_t DIEOffset, DIEState &S) {
    for (size_t I = From; I < D.Specs.size(); ++I) {
      const AttrSpec &Spec = D.Specs[I];
      size_t Start = Out.size();
      bool Distinct = false;
      // A value kept whole at a size its form fixes (most) is copied here.
      std::optional<uint8_t> Whole;
      std::string_view Raw;
      if (static_cast<Route>(Spec.Route) == Route::Main && Spec.Attr != DW_AT_high_pc &&
          (Whole = Sizes.fixed(Spec.Form)) && R.bytes(*Whole, Raw))
        Out.append(Raw);
      else if (Error E = value(B, R, Spec.Attr, Spec.Form, static_cast<Route>(Spec.Route),
                               DIEOffset, true, S, Distinct))
        return E;
      if (V)
        V->attribute(Spec.Attr, Spec.Form, Out.from(Start), Distinct);
      // An indirect value starts with its form code: it holds no sites.
      if (Sites && Spec.Form != DW_FORM_indirect)
        Sites->attribute(Spec.Attr, Spec.Form, Start, Out.from(Start));
    }
    return Error::success();
  }

  [[gnu::cold, gnu::noinline]] static Error badValue(const MCObjectProxy &Where, uint16_t Attr,
                                                     uint16_t Form, uint64_t DIEOffset,
                                                     const char *Problem) {
    return Where.makeError("attribute " + hexNumber(Attr) + " (form " + hexNumber(Form) +
                           ") of the DIE at unit offset " + hexNumber(DIEOffset) + ": " +
                           Problem);
  }

  [[gnu::noinline]] Error value(const MCObjectProxy &B, Reader &R, uint16_t Attr, uint16_t Form,
                                Route How, uint64_t DIEOffset, bool AllowIndirect, DIEState &S,
                                bool &Distinct) {
    return valueInline(B, R, Attr, Form, How, DIEOffset, AllowIndirect, S, Distinct);
  }

  /// One attribute value (the fixed-size values kept whole are copied by the
  /// callers); inlined into the loop over a declaration's steps.
  [[gnu::always_inline]] Error valueInline(const MCObjectProxy &B, Reader &R, uint16_t Attr,
                                           uint16_t Form, Route How, uint64_t DIEOffset,
                                           bool AllowIndirect, DIEState &S, bool &Distinct) {
    // Damage in the block itself, or in the unit's streams.
    auto BadBlock = [&](const char *Problem) {
      return badValue(B, Attr, Form, DIEOffset, Problem);
    };
    auto BadStream = [&](const char *Problem) {
      return badValue(Top, Attr, Form, DIEOffset, Problem);
    };
    size_t N = Sizes.fixedOrZero(Form);
    auto Fits = [&](uint64_t V) { return N >= 8 || (V >> (8 * N)) == 0; };
    uint64_t Val;
    std::string_view Raw;
    switch (How) {
    case Route::Indirect:
      if (!AllowIndirect || !R.uleb(Val) || Val > 0xffff || Val == DW_FORM_indirect)
        return BadBlock("bytes cut short or an invalid indirect form");
      Out.uleb(Val);
      return value(B, R, Attr, static_cast<uint16_t>(Val),
                   routeOf(Attr, static_cast<uint16_t>(Val)), DIEOffset, false, S, Distinct);
    case Route::Address:
      Distinct = true;
      if (N == 0 || N > 8 || !Addrs.delta(AddrPred, N, Val))
        return BadStream("the address data runs out");
      Out.le(Val, N);
      AddrPred = Val;
      if (Attr == DW_AT_low_pc) {
        S.HasLow = true;
        S.Low = Val;
      }
      return Error::success();
    case Route::Ref: {
      Distinct = true;
      RefPredictions::AheadRef Ahead;
      size_t RefStart = Dist.pos();
      if (Form == DW_FORM_ref_udata) {
        if (!Refs.takeRef(Dist, Attr, 8, Val, Ahead) || Ahead.Name != 0)
          return BadStream("the distinct data runs out or names no recent target or block");
        noteRef(RefStart, Val, false);
        Out.uleb(Val);
      } else {
        if (N == 0 || N > 8 || !Refs.takeRef(Dist, Attr, N, Val, Ahead))
          return BadStream("the distinct data runs out or names no recent target or block");
        noteRef(RefStart, Val, Ahead.Name != 0);
        if (Ahead.Name != 0)
          Fixups.push_back({Out.size(), N, DIEOffset, Ahead});
        Out.le(Val, N);
      }
      return Error::success();
    }
    case Route::LocalRef:
      if (Form == DW_FORM_ref_udata) {
        if (!R.delta(DIEOffset, 8, Val))
          return BadBlock("bytes cut short");
        Out.uleb(Val);
      } else {
        if (N == 0 || N > 8 || !R.delta(DIEOffset, N, Val))
          return BadBlock("bytes cut short");
        Out.le(Val, N);
      }
      return Error::success();
    case Route::Sibling:
      // Written once the subtree has ended (finishSibling).
      if (N == 0 || N > 8 || S.HasSibling || !R.uleb(Val))
        return BadBlock("bytes cut short");
      S.HasSibling = true;
      S.SiblingAt = Out.size();
      S.SiblingSize = N;
      S.SiblingValue = Val;
      Out.zeros(N);
      return Error::success();
    case Route::SectionOffset:
      Distinct = true;
      if (N == 0 || N > 8 || !Dist.delta(Refs.sectionOffset(Attr), N, Val))
        return BadStream("the distinct data runs out");
      Out.le(Val, N);
      Refs.sectionOffset(Attr) = Val;
      return Error::success();
    case Route::String:
      if (Form == DW_FORM_strp && Strings.StrZero) {
        Distinct = true;
        if (N == 0 || N > 8)
          return BadBlock("a string offset of an unknown size");
        Out.zeros(N);
        return Error::success();
      }
      if (const StringIndex *Index = Form == DW_FORM_strp ? Strings.Str : Strings.LineStr) {
        uint64_t Hash;
        if (!Dist.fixed(StringHashBytes, Hash))
          return BadStream("the distinct data runs out");
        if (Hash != 0) {
          Distinct = true;
          std::optional<uint64_t> Offset = Index->offsetOf(static_cast<uint32_t>(Hash));
          if (!Offset)
            return BadStream("the distinct data names a string hash that no string of the "
                             "unit's string section has alone");
          Val = *Offset;
          if (N == 0 || N > 8 || !Fits(Val))
            return BadStream("a string offset too large for its form");
          Out.le(Val, N);
          return Error::success();
        }
      }
      [[fallthrough]];
    case Route::DistinctFixed:
    case Route::FileNumber:
      Distinct = true;
      if (!Dist.uleb(Val))
        return BadStream("the distinct data runs out");
      if (Form == DW_FORM_udata) {
        Out.uleb(Val);
        return Error::success();
      }
      if (N == 0 || N > 8 || !Fits(Val))
        return BadStream("the distinct data holds a value too large for its form");
      Out.le(Val, N);
      return Error::success();
    case Route::DistinctLEB:
      Distinct = true;
      if (!Dist.uleb(Val))
        return BadStream("the distinct data runs out");
      Out.uleb(Val);
      return Error::success();
    case Route::Line:
      if (!Line.Set) {
        Distinct = true;
        if (!Addrs.delta(LinePred, 8, Val))
          return BadStream("the address data runs out");
        Line = {true, Val};
        LinePred = Val;
      } else if (!R.delta(Line.Value, 8, Val)) {
        return BadBlock("bytes cut short");
      }
      if (Form == DW_FORM_udata) {
        Out.uleb(Val);
        return Error::success();
      }
      if (N == 0 || N > 8 || !Fits(Val))
        return BadBlock("a line number too large for its form");
      Out.le(Val, N);
      return Error::success();
    case Route::Expr: {
      size_t Start = R.pos();
      DataExtractor Prefix(R.rest(), true, P.AddrSize);
      uint64_t PrefixEnd = 0;
      Error Err = Error::success();
      uint64_t L = getBlockLength(dwarf::Form(Form), Prefix, &PrefixEnd, &Err);
      if (Err) {
        consumeError(std::move(Err));
        return BadBlock("bytes cut short");
      }
      R.seek(Start + PrefixEnd);
      size_t Body = R.pos();
      std::string_view Rest = R.rest();
      bool AddrOperand = L == 1u + P.AddrSize && !Rest.empty() &&
                         static_cast<uint8_t>(Rest[0]) == DW_OP_addr;
      size_t Shared = AddrOperand ? 1 : L;
      if (Shared > Rest.size())
        return BadBlock("bytes cut short");
      R.seek(Start);
      R.bytes(Body - Start + Shared, Raw);
      Out.append(Raw);
      if (AddrOperand) {
        Distinct = true;
        if (!Addrs.delta(AddrPred, P.AddrSize, Val))
          return BadStream("the address data runs out");
        Out.le(Val, P.AddrSize);
        AddrPred = Val;
      }
      return Error::success();
    }
    case Route::Main: {
      size_t Len;
      if (!Sizes.raw(R.rest(), Form, Len) || !R.bytes(Len, Raw))
        return BadBlock("bytes cut short or an unknown form");
      if (Attr == DW_AT_high_pc && isConstantForm(Form)) {
        S.HasHigh = true;
        S.High = constantValue(Raw, Form);
      }
      Out.append(Raw);
      return Error::success();
    }
    }
    return BadBlock("unknown form");
  }

  const MCObjectProxy &Top;
  std::string_view DistBytes;
  Reader Dist, Addrs;
  FormParams P;
  FormSizes Sizes;
  const AbbrevTable &A;
  UnitStrings Strings;
  DIEVisitor *V;
  elfcodec::InfoSiteRecorder *Sites;
  size_t UnitStart;
  OutputSink Out;
  uint64_t AddrPred = 0, LinePred = 0;
  RefPredictions Refs;
  LineBase Line;
  std::deque<Local> Locals; // references stay valid as it grows
  std::vector<Step> Steps;
  std::vector<Plan> Plans; // by AbbrevTable::Body::Index
};

} // namespace

AbbrevTable makeAbbrevTable(AbbrevSet Set) {
  AbbrevTable T;
  T.ByCode = std::move(Set);
  for (auto &[Code, D] : T.ByCode) {
    for (AttrSpec &Spec : D.Specs)
      Spec.Route = static_cast<uint8_t>(routeOf(Spec.Attr, Spec.Form));
    auto [It, New] = T.Bodies.emplace(std::string_view(D.Body), AbbrevTable::Body{&D, Code, 0});
    if (!New)
      It->second.Code = 0; // declared under several codes
  }
  uint32_t Index = 0;
  for (auto &[Body, B] : T.Bodies)
    B.Index = Index++;
  for (auto &[Code, D] : T.ByCode) {
    D.Ambiguous = T.Bodies.find(D.Body)->second.Code == 0;
    if (Code < 1024) {
      if (T.Dense.size() <= Code)
        T.Dense.resize(Code + 1, nullptr);
      T.Dense[Code] = &D;
    }
  }
  return T;
}

Expected<SplitUnit> splitUnit(std::string_view Unit, const DWARFUnitHeader &U,
                              const AbbrevTable &A, const UnitStrings &Strings, bool NameFar) {
  return Splitter(Unit, U, A, Strings, NameFar).run();
}

Error decodeDIEs(const MCObjectProxy &Top, const MCObjectProxy &Root, std::string_view Distinct,
                 std::string_view Addresses, const DWARFUnitHeader &U, const AbbrevTable &A,
                 const UnitStrings &Strings, DIEVisitor *V, size_t UnitStart,
                 std::string &Out, elfcodec::InfoSiteRecorder *Sites) {
  return Decoder(Top, Distinct, Addresses, U, A, Strings, V, UnitStart, Out, Sites).run(Root);
}

} // namespace vorn::mccasformats::v1::diecodec
