// DWARF constants, unit formats and the standard names of the constants.
//
// The enumerations are unscoped so that the standard spellings
// (`dwarf::DW_TAG_compile_unit`) work as they read in the DWARF tables. Values
// outside the tables are legal: vendor extensions and damaged input both
// produce them, so every consumer must cope with an unnamed value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::dwarf {

enum Tag : uint16_t {
#define VORN_DW_TAG(ID, NAME) DW_TAG_##NAME = ID,
#include "vorn/dwarf/Dwarf.def"
  DW_TAG_lo_user = 0x4080,
  DW_TAG_hi_user = 0xffff,
};

enum Attribute : uint16_t {
#define VORN_DW_AT(ID, NAME) DW_AT_##NAME = ID,
#include "vorn/dwarf/Dwarf.def"
  DW_AT_lo_user = 0x2000,
  DW_AT_hi_user = 0x3fff,
};

enum Form : uint16_t {
#define VORN_DW_FORM(ID, NAME) DW_FORM_##NAME = ID,
#include "vorn/dwarf/Dwarf.def"
};

enum LineNumberOps : uint8_t {
#define VORN_DW_LNS(ID, NAME) DW_LNS_##NAME = ID,
#include "vorn/dwarf/Dwarf.def"
};

enum LineNumberExtendedOps : uint8_t {
#define VORN_DW_LNE(ID, NAME) DW_LNE_##NAME = ID,
#include "vorn/dwarf/Dwarf.def"
  DW_LNE_lo_user = 0x80,
  DW_LNE_hi_user = 0xff,
};

enum LineNumberEntryFormat : uint16_t {
#define VORN_DW_LNCT(ID, NAME) DW_LNCT_##NAME = ID,
#include "vorn/dwarf/Dwarf.def"
  DW_LNCT_lo_user = 0x2000,
  DW_LNCT_hi_user = 0x3fff,
};

enum UnitType : uint8_t {
#define VORN_DW_UT(ID, NAME) DW_UT_##NAME = ID,
#include "vorn/dwarf/Dwarf.def"
  DW_UT_lo_user = 0x80,
  DW_UT_hi_user = 0xff,
};

enum SourceLanguage : uint16_t {
#define VORN_DW_LANG(ID, NAME) DW_LANG_##NAME = ID,
#include "vorn/dwarf/Dwarf.def"
  DW_LANG_lo_user = 0x8000,
  DW_LANG_hi_user = 0xffff,
};

enum Children : uint8_t { DW_CHILDREN_no = 0, DW_CHILDREN_yes = 1 };

/// Initial-length escape that announces a 64-bit unit.
constexpr uint32_t DW_LENGTH_DWARF64 = 0xffffffff;
/// Initial lengths from here up to the escape are reserved.
constexpr uint32_t DW_LENGTH_lo_reserved = 0xfffffff0;

/// 32- or 64-bit DWARF: the width of section offsets and lengths in a unit.
enum DwarfFormat : uint8_t { DWARF32, DWARF64 };

inline uint8_t getDwarfOffsetByteSize(DwarfFormat Format) { return Format == DWARF64 ? 8 : 4; }
/// Bytes of an initial length field: 4, or 12 with the DWARF64 escape.
inline uint8_t getUnitLengthFieldByteSize(DwarfFormat Format) {
  return Format == DWARF64 ? 12 : 4;
}

/// What the size of a form's value depends on.
struct FormParams {
  uint16_t Version = 0;
  uint8_t AddrSize = 0;
  DwarfFormat Format = DWARF32;

  uint8_t getDwarfOffsetByteSize() const { return dwarf::getDwarfOffsetByteSize(Format); }
  /// DW_FORM_ref_addr was address-sized in version 2 and offset-sized later.
  uint8_t getRefAddrByteSize() const {
    return Version == 2 ? AddrSize : getDwarfOffsetByteSize();
  }
  explicit operator bool() const { return Version != 0 && AddrSize != 0; }
};

/// The standard name ("DW_TAG_compile_unit"), or empty for a value the tables
/// do not name.
std::string_view getTagName(unsigned Value);
std::string_view getAttributeName(unsigned Value);
std::string_view getFormName(unsigned Value);
std::string_view getLNStandardName(unsigned Value);
std::string_view getLNExtendedName(unsigned Value);
std::string_view getLNCTName(unsigned Value);
std::string_view getUnitTypeName(unsigned Value);
std::string_view getLanguageName(unsigned Value);

/// The standard name, or for an unnamed value a placeholder made of the prefix,
/// "unknown_" and the value in hex ("DW_TAG_unknown_0x4abc"); never empty.
std::string TagString(unsigned Value);
std::string AttributeString(unsigned Value);
std::string FormEncodingString(unsigned Value);
std::string LNStandardString(unsigned Value);
std::string LNExtendedString(unsigned Value);
std::string LNCTString(unsigned Value);
std::string UnitTypeString(unsigned Value);
std::string LanguageString(unsigned Value);

} // namespace vorn::dwarf
