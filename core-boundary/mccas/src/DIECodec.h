// Splitting a debug-info unit into a tree of DIE blocks, and rebuilding it.
//
// A DIE block holds one DIE subtree, or, for the unit DIE and for namespaces
// directly below a block of that kind, one DIE alone whose children are the
// block's references, so that each type, function or variable at those
// levels is a block of its own and a namespace shared by many units is one
// block too (a long list of child blocks is listed in "mc:atom" runs of
// them). A block is independent of where its DIEs sit and of the unit's
// abbreviation numbering:
//
//   payload  = flag (0 subtree, 1 DIE with child blocks)
//              ULEB count, then that many abbreviation declaration bodies
//              (a declaration without its code)
//              entries: ULEB (declaration index + 1), 0 for the null entry
//              that ends a list of children, each DIE followed by the shared
//              bytes of its attributes
//
// The unit's code for a declaration is found by its body in the unit's
// abbreviation set; only a body declared under two codes carries its code in
// the distinct data. Per unit, in DIE order:
//
//   distinct = codes of such declarations, references (against the
//              nearest of the last targets of the same attribute, naming
//              which, or, far from all of them, by the name of the subtree
//              block the target lies in: a hash of that block's contents
//              and of the names of the blocks it refers to, which offsets
//              moving elsewhere leave alone), string offsets not coded by content (below), section
//              offsets (against the previous one of their kind), string
//              and address indices, and file numbers (DW_AT_decl_file,
//              DW_AT_call_file); a sibling reference stays in the block,
//              coded against the end of the DIE's subtree, and so does an
//              object pointer (a child), against the DIE's offset
//   addresses = DW_FORM_addr values and DW_OP_addr operands of one-operation
//              location expressions, each against the previous address (or
//              the end of the previous DIE's low_pc/high_pc range), and the
//              first source line (DW_AT_decl_line, DW_AT_call_line) of each
//              block, against the previous block's; the block keeps its other
//              lines against its first
//
// so that a change of code size, or lines added above a function, moves only
// the address stream. With the unit's string sections at hand, a string
// offset (DW_FORM_strp, DW_FORM_line_strp) is coded in the distinct data as
// the 3-byte name of the string it points at (from its block's digest,
// StringIndex.h), or as 0 and the offset when another string of the section
// has that name: blocks that differ only in their names stay one block, and
// the distinct data does not change when strings move. Both streams are cut
// at block starts (DistinctStart, AddressStart), so that they can be stored
// in pieces that follow the blocks.
#pragma once

#include "DwarfCodec.h"
#include "StringIndex.h"
#include "vorn/mccas/MCObjectProxy.h"
#include "vorn/support/Error.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vorn::mccasformats::v1::elfcodec {
class InfoSiteRecorder;
} // namespace vorn::mccasformats::v1::elfcodec

namespace vorn::mccasformats::v1::diecodec {

/// A unit's abbreviation set, with the code of each declaration body. The
/// map's keys are views of the bodies in ByCode (whose nodes never move).
struct AbbrevTable {
  dwarfcodec::AbbrevSet ByCode;
  /// A body as the blocks name it: its declaration, its code (0 for a body
  /// declared under several codes: the distinct data names the code), and
  /// its place among the table's bodies (0, 1, ...), for tables kept beside.
  struct Body {
    const dwarfcodec::AbbrevDecl *Decl = nullptr;
    uint64_t Code = 0;
    uint32_t Index = 0;
  };
  std::unordered_map<std::string_view, Body> Bodies;
  /// Declarations by code for the small codes compilers use.
  std::vector<const dwarfcodec::AbbrevDecl *> Dense;

  const dwarfcodec::AbbrevDecl *find(uint64_t Code) const {
    if (Code < Dense.size())
      return Dense[Code];
    auto It = ByCode.find(Code);
    return It == ByCode.end() ? nullptr : &It->second;
  }

  AbbrevTable() = default;
  AbbrevTable(AbbrevTable &&) = default;
  AbbrevTable &operator=(AbbrevTable &&) = default;
  AbbrevTable(const AbbrevTable &) = delete;
};

AbbrevTable makeAbbrevTable(dwarfcodec::AbbrevSet Set);

struct PendingDIEBlock {
  /// Where the payload lies in the unit's SplitUnit::Payloads.
  size_t PayloadStart = 0, PayloadSize = 0;
  std::vector<size_t> Children; // indices of later blocks
  /// Where the block's values start in the unit's streams (blocks are in
  /// DIE order, so these grow from block to block).
  size_t DistinctStart = 0, AddressStart = 0;
};

/// The string sections a unit's string offsets are coded against; null
/// where they are coded as numbers in the distinct data.
struct UnitStrings {
  const StringIndex *Str = nullptr;     // DW_FORM_strp: the debug_str section
  const StringIndex *LineStr = nullptr; // DW_FORM_line_strp: debug_line_str
  /// Every DW_FORM_strp value is 0 and none is in the distinct data (an ELF
  /// object's relocations hold them); splitting fails at one that is not 0.
  bool StrZero = false;
};

struct SplitUnit {
  /// Blocks[0] holds the unit DIE; a block's children come after it.
  std::vector<PendingDIEBlock> Blocks;
  /// The blocks' payloads, one after the other (one allocation for all).
  std::string Payloads;
  std::string_view payload(const PendingDIEBlock &B) const {
    return std::string_view(Payloads).substr(B.PayloadStart, B.PayloadSize);
  }
  std::string Distinct;
  std::string Addresses;
  /// Where the location views of a DIE start and where its location list
  /// starts (section offsets), for the DIEs that name both.
  std::vector<std::pair<uint64_t, uint64_t>> LocationViews;
};

/// Splits the DIE area of Unit (a whole unit, header included).
Expected<SplitUnit> splitUnit(std::string_view Unit, const dwarf::DWARFUnitHeader &U,
                              const AbbrevTable &A, const UnitStrings &Strings);

/// What a unit decode reports, in unit order. A sibling reference and a
/// reference to a DIE block ahead are written later (when the subtree, or
/// the unit, is done): the bytes the visitor is told for them are not yet
/// the value.
class DIEVisitor {
public:
  virtual ~DIEVisitor() = default;
  virtual void header(std::string_view Bytes) = 0;
  virtual void newBlock(const MCObjectProxy &Block) = 0;
  virtual void startTag(uint16_t Tag, uint64_t Code) = 0;
  virtual void attribute(uint16_t Attr, uint16_t Form, std::string_view Bytes, bool Distinct) = 0;
  virtual void endTag(bool HadChildren) = 0;
};

/// Rebuilds the DIE area below the unit's root DIE block, appending it to Out
/// (whose unit starts at UnitStart). Both streams must be used up. Errors
/// name the block at fault; Top names the unit for stream errors. Sites,
/// when given, is told each DIE and attribute value as it is written.
Error decodeDIEs(const MCObjectProxy &Top, const MCObjectProxy &Root, std::string_view Distinct,
                 std::string_view Addresses, const dwarf::DWARFUnitHeader &U,
                 const AbbrevTable &A, const UnitStrings &Strings, DIEVisitor *V,
                 size_t UnitStart, std::string &Out,
                 elfcodec::InfoSiteRecorder *Sites = nullptr);

} // namespace vorn::mccasformats::v1::diecodec
