// The DWARF sections of one stored object file, rebuilt from its blocks so
// that the DWARF reader can parse them: the string section from the
// "mc:debug_string" blocks and the line section from the
// "mc:debug_line_section" blocks, plus the target and the file's word size
// and byte order.
#pragma once

#include "vorn/dwarf/DWARFContext.h"
#include "vorn/dwarf/DWARFObject.h"
#include "vorn/mccas/MCObjectProxy.h"
#include "vorn/mccas/MCSchema.h"
#include "vorn/support/Error.h"
#include "vorn/support/Triple.h"
#include "vorn/support/raw_ostream.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::inspect {

class CASDWARFObject : public dwarf::DWARFObject {
public:
  explicit CASDWARFObject(const mccasformats::v1::MCSchema &Schema) : Schema(&Schema) {}
  // A DWARF context owns its object, so it gets a copy with its own buffers.
  CASDWARFObject(const CASDWARFObject &) = default;
  CASDWARFObject(CASDWARFObject &&) = default;
  ~CASDWARFObject() override;

  std::string_view getFileName() const override { return "CAS"; }
  bool isLittleEndian() const override { return IsLittleEndian; }
  uint8_t getAddressSize() const override { return Is64Bit ? 8 : 4; }
  std::string_view getStrSection() const override {
    return {StrSection.data(), StrSection.size()};
  }
  std::optional<dwarf::RelocAddrEntry> find(const dwarf::DWARFSection &, uint64_t) const override {
    return std::nullopt;
  }

  /// Walks the graph under Root depth first, pre-order, reading the target,
  /// the header and the DWARF blocks. Shared blocks are read once per path.
  /// With the object's own sections set, the line tables collected are read
  /// from them, so relocated addresses show as the object holds them.
  Error collect(const mccasformats::v1::MCObjectProxy &Root);

  /// The object file's DWARF sections as it holds them, by section name
  /// (from rebuildObjectDebugSections).
  void setObjectSections(std::map<std::string, std::string> Sections) {
    ObjectSections = std::move(Sections);
  }
  /// One of those sections; empty when it is not known.
  std::string_view getObjectSection(const std::string &Name) const {
    auto It = ObjectSections.find(Name);
    return It == ObjectSections.end() ? std::string_view() : std::string_view(It->second);
  }

  bool is64Bit() const { return Is64Bit; }
  const Triple &getTarget() const { return Target; }
  /// Every line table collected so far, in walk order; read directly, not
  /// offered through the DWARFObject interface.
  std::string_view getLineSectionBytes() const { return {LineSection.data(), LineSection.size()}; }
  /// Where the table a "mc:debug_line_section" block holds starts in the
  /// line section collected; nothing for a block not collected.
  std::optional<uint64_t> getLineTableOffset(cas::ObjectRef Block) const {
    auto It = LineTableOffsets.find(Block);
    if (It == LineTableOffsets.end())
      return std::nullopt;
    return It->second;
  }
  const mccasformats::v1::MCSchema &getSchema() const { return *Schema; }

private:
  /// The step for one block itself, before its children.
  Error collectBlock(const mccasformats::v1::MCObjectProxy &Block);

  bool Is64Bit = true;
  bool IsLittleEndian = true;
  Triple Target;
  std::vector<char> StrSection;
  std::vector<char> LineSection;
  std::map<cas::ObjectRef, uint64_t> LineTableOffsets;
  std::map<std::string, std::string> ObjectSections;
  const mccasformats::v1::MCSchema *Schema;
};

/// A DWARF context that owns a copy of View; recoverable errors and warnings
/// go to the default handlers; not thread-safe.
std::unique_ptr<dwarf::DWARFContext> makeDwarfContext(const CASDWARFObject &View);

/// Writes the DWARF listing of one block at Indent: its strings for a
/// "mc:debug_string" block, every collected line table for a
/// "mc:debug_line_section" block, nothing for other kinds (the indentation
/// is written in every case).
Error dumpBlockDwarf(const CASDWARFObject &View, raw_ostream &OS, int32_t Indent,
                     const dwarf::DWARFContext &Ctx, bool Verbose,
                     const mccasformats::v1::MCObjectProxy &Block);

} // namespace vorn::inspect
