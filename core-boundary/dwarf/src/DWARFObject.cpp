/*
 * Hands out one shared empty section, built on the first call.
 */
#include "vorn/dwarf/DWARFObject.h"

namespace vorn::dwarf {

DWARFObject::~DWARFObject() = default;

const DWARFSection &DWARFObject::emptySection() {
  static const DWARFSection Empty;
  return Empty;
}

} // namespace vorn::dwarf
