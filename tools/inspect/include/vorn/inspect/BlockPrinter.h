// Lists the block graph of a stored object file: one line per block (kind and
// CAS ID, indented by depth), optionally with hex dumps, DWARF listings and
// the DIE structure of debug-info units. A block reached along two paths is
// listed twice.
#pragma once

#include "vorn/cas/ObjectStore.h"
#include "vorn/dwarf/DWARFContext.h"
#include "vorn/inspect/CASDWARFObject.h"
#include "vorn/mccas/MCObjectProxy.h"
#include "vorn/mccas/MCSchema.h"
#include "vorn/support/Error.h"
#include "vorn/support/raw_ostream.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace vorn::inspect {

/// The listing switches, one byte each, in command-line order.
struct PrintFlags {
  bool DwarfSectionsOnly = false;
  bool DwarfDump = false;
  bool HexDump = false;
  bool HexDumpOneLine = false;
  bool Verbose = false;
  bool DIERefs = false;
};

class BlockPrinter {
public:
  /// Deeper nesting than this is taken for a damaged store; real object files
  /// are a handful of levels deep.
  static constexpr size_t MaxDepth = 1024;

  BlockPrinter(PrintFlags Flags, cas::ObjectStore &CAS, raw_ostream &OS);
  /// Ends the listing with one "\n".
  ~BlockPrinter();
  BlockPrinter(const BlockPrinter &) = delete;
  BlockPrinter &operator=(const BlockPrinter &) = delete;

  /// The DWARF view of the object at Ref: filled from its graph with
  /// `DwarfDump`; otherwise only checks that Ref is a block.
  Expected<CASDWARFObject> collectDwarfSections(cas::ObjectRef Ref);

  /// Lists the graph under Ref; the schema's root-type node lists nothing.
  /// Without Ctx and with `DwarfDump`, a context over a copy of View is made
  /// for this call and handed to every block below.
  Error printObject(cas::ObjectRef Ref, CASDWARFObject &View, dwarf::DWARFContext *Ctx);
  Error printBlock(const mccasformats::v1::MCObjectProxy &Block, CASDWARFObject &View,
                   dwarf::DWARFContext *Ctx);
  Error printChildren(const mccasformats::v1::MCObjectProxy &Block, CASDWARFObject &View,
                      dwarf::DWARFContext *Ctx);

  const mccasformats::v1::MCSchema &getSchema() const { return Schema; }
  int32_t getIndent() const { return Indent; }

private:
  /// False when the section filter leaves this block out.
  bool passesSectionFilter(const mccasformats::v1::MCObjectProxy &Block);
  void writeIndent();
  void hexDump(std::string_view Payload);
  Error printBlockOnPath(const mccasformats::v1::MCObjectProxy &Block, CASDWARFObject &View,
                         dwarf::DWARFContext *Ctx);

  PrintFlags Flags;
  mccasformats::v1::MCSchema Schema;
  int32_t Indent = 0;
  raw_ostream &OS;
  /// The blocks being listed, root first: a block already on it means a cycle.
  std::vector<cas::ObjectRef> Path;
  /// Below a symbol string table, whose names may be string blocks: they are
  /// not shown as debug strings.
  unsigned InSymbolStrings = 0;
};

} // namespace vorn::inspect
