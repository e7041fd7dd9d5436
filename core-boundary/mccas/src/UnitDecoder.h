// Rebuilding one debug-info unit from its "mc:debug_DIE_top_level" block.
#pragma once

#include "DwarfCodec.h"
#include "vorn/mccas/MCObjectProxy.h"
#include "vorn/support/Error.h"
#include "vorn/support/FunctionRef.h"

#include <string>
#include <string_view>

namespace vorn::mccasformats::v1 {

/// What a unit decode reports, in unit order.
class DIEVisitor {
public:
  virtual ~DIEVisitor() = default;
  virtual void header(std::string_view Bytes) = 0;
  virtual void newBlock(const MCObjectProxy &Block) = 0;
  virtual void startTag(uint16_t Tag, uint64_t Code) = 0;
  virtual void attribute(uint16_t Attr, uint16_t Form, std::string_view Bytes, bool Distinct) = 0;
  virtual void endTag(bool HadChildren) = 0;
};

/// The parts of a top-level block's payload.
struct TopLevelLayout {
  std::string_view Header;
  std::vector<uint32_t> EntryCounts; // one per DIE block
};

Expected<TopLevelLayout> parseTopLevelPayload(const MCObjectProxy &Top);

using AbbrevLookup = function_ref<Expected<dwarfcodec::AbbrevSet>(
    const MCObjectProxy &AbbrevBlock, uint64_t Offset)>;

/// Appends the unit's bytes to Out, reporting to Visitor (may be null).
Error decodeUnit(const MCObjectProxy &Top, AbbrevLookup GetAbbrevs, DIEVisitor *Visitor,
                 std::string &Out);

} // namespace vorn::mccasformats::v1
