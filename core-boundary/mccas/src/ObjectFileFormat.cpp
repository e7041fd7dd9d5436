/*
 * Sorts a file by its leading bytes into Mach-O or ELF, or fails with a message saying what the
 * file is. Tests run from archive to ELF to Mach-O magic, and the first mismatch within a format
 * decides the message. Success rests on a few header fields alone, so the format's reader still
 * has to check the rest.
 */
#include "ObjectFileFormat.h"

#include "Coding.h"
#include "vorn/support/Hex.h"

#include <cstdio>
#include <string>

namespace vorn::mccasformats::v1 {

namespace {

/// "object", "executable", ... for an ELF e_type.
std::string elfTypeName(uint16_t Type) {
  switch (Type) {
  case 1: return "object";
  case 2: return "executable";
  case 3: return "shared object";
  case 4: return "core file";
  default: return "file of type " + std::to_string(Type);
  }
}

/// "object", "executable", ... for a Mach-O filetype.
std::string machOTypeName(uint32_t Type) {
  // Type 3 has no case, so it is reported as "file of type 3".
  switch (Type) {
  case 1: return "object";
  case 2: return "executable";
  case 4: return "core file";
  case 5: return "preloaded executable";
  case 6: return "dynamic library";
  case 7: return "dynamic linker";
  case 8: return "bundle";
  case 9: return "dynamic library stub";
  case 10: return "debug symbols file";
  case 11: return "kernel extension";
  default: return "file of type " + std::to_string(Type);
  }
}

} // namespace

Expected<ObjectFileFormat> identifyObjectFile(std::string_view Bytes, std::string_view Name) {
  // Files of other kinds are well formed, just not what the schema stores.
  auto Fail = [&](const std::string &Msg) -> Error {
    return createError(ErrorKind::Unsupported, std::string(Name) + ": " + Msg);
  };
  // substr clamps to the end, so a file shorter than eight bytes compares unequal instead of
  // failing.
  if (Bytes.substr(0, 8) == "!<arch>\n" || Bytes.substr(0, 8) == "!<thin>\n")
    return Fail("archive: only object files are stored; give the archive's members one by one");
  // The literal is split because E is a hex digit and would otherwise join the \x7f escape.
  if (Bytes.substr(0, 4) == "\x7f" "ELF") {
    // Twenty bytes cover every index read below, the highest being 17.
    if (Bytes.size() < 20)
      return Fail("file of " + std::to_string(Bytes.size()) +
                  " bytes is too small for an ELF header");
    uint8_t Class = static_cast<uint8_t>(Bytes[4]), Data = static_cast<uint8_t>(Bytes[5]);
    bool Big = Data == 2;
    // The type is read in the file's own byte order so that messages name it correctly: big-endian
    // bytes 00 02 give 2, "executable", where a little-endian read would give 512.
    uint16_t Type = static_cast<uint16_t>(
        Big ? (static_cast<uint8_t>(Bytes[16]) << 8) | static_cast<uint8_t>(Bytes[17])
            : coding::readLE(Bytes.substr(16, 2)));
    std::string What = elfTypeName(Type);
    // Class is tested before byte order, so a big-endian 32-bit file is reported as ELF32.
    if (Class == 1)
      return Fail("ELF32 " + What + ": only 64-bit ELF is supported");
    if (Class != 2)
      return Fail("ELF file of class " + std::to_string(Class) +
                  " at offset 0x4: only 64-bit ELF (class 2) is supported");
    if (Big)
      return Fail("big-endian ELF64 " + What + ": only little-endian ELF is supported");
    if (Data != 1)
      return Fail("ELF64 file with byte order " + std::to_string(Data) +
                  " at offset 0x5: only little-endian ELF (1) is supported");
    if (Type != 1)
      return Fail("ELF " + What + ": only relocatable objects are stored");
    return ObjectFileFormat::Elf;
  }
  if (Bytes.size() >= 4) {
    uint32_t Magic = static_cast<uint32_t>(coding::readLE(Bytes.substr(0, 4)));
    if (Magic == 0xfeedfacf) {
      // With 4 to 15 bytes the file type at offset 12 is not fully present; the file still counts
      // as Mach-O and its reader judges the size.
      if (Bytes.size() >= 16) {
        uint32_t Type = static_cast<uint32_t>(coding::readLE(Bytes.substr(12, 4)));
        if (Type != 1)
          return Fail("Mach-O " + machOTypeName(Type) + " (file type " + std::to_string(Type) +
                      " at offset 0xc): only relocatable objects are stored");
      }
      return ObjectFileFormat::MachO;
    }
    // The Mach-O reader names 32-bit, big-endian and universal files.
    if (Magic == 0xfeedface || Magic == 0xcefaedfe || Magic == 0xcffaedfe ||
        Magic == 0xbebafeca || Magic == 0xcafebabe || Magic == 0xbfbafeca || Magic == 0xcafebabf)
      return ObjectFileFormat::MachO;
    return Fail("not an ELF or Mach-O object file (magic " + hexNumber(Magic) + " at offset 0)");
  }
  // Reached only with fewer than four bytes, including an empty file.
  return Fail("file of " + std::to_string(Bytes.size()) +
              " bytes is too small for an object file header");
}

} // namespace vorn::mccasformats::v1
