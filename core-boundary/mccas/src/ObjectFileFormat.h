// Telling the object-file formats apart by their first bytes, and naming
// what a file is when it is not one the schema stores.
#pragma once

#include "vorn/support/Error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::mccasformats::v1 {

enum class ObjectFileFormat {
  /// 64-bit little-endian Mach-O relocatable object (checked further by its reader).
  MachO,
  /// 64-bit little-endian ELF relocatable object (checked further by its reader).
  Elf,
};

/// The container format of Bytes, by its magic and the few header fields that
/// say what kind of file it is; an error naming what the file is and why it is
/// not stored otherwise ("ELF32 object: only 64-bit ELF is supported"). Errors
/// start with Name.
Expected<ObjectFileFormat> identifyObjectFile(std::string_view Bytes, std::string_view Name);

} // namespace vorn::mccasformats::v1
