/*
 * Turns numeric DWARF constants into their names. The get...Name functions are switches generated
 * from Dwarf.def and return an empty view for an unlisted value; the ...String functions wrap them
 * and put a placeholder in its place, so error messages and dumps can print any number. The names
 * are views of string literals and stay valid for the whole run.
 */
#include "vorn/dwarf/Dwarf.h"

#include <cstdio>

namespace vorn::dwarf {

namespace {
std::string placeholder(std::string_view Prefix, unsigned Value) {
  // Eight hex digits and the terminator are the most a 32-bit unsigned needs, so 16 bytes suffice.
  char Buf[16];
  std::snprintf(Buf, sizeof(Buf), "%x", Value);
  std::string S(Prefix);
  // An unlisted tag 0x7fff becomes "DW_TAG_unknown_0x7fff", which keeps the raw value readable.
  S += "unknown_0x";
  S += Buf;
  return S;
}

// Prefix goes only into the placeholder; a name that was found already starts with it.
std::string nameOr(std::string_view Name, std::string_view Prefix, unsigned Value) {
  return Name.empty() ? placeholder(Prefix, Value) : std::string(Name);
}
} // namespace

std::string_view getTagName(unsigned Value) {
  switch (Value) {
// Dwarf.def is included once in each of the eight lookups, so it must not have an include guard.
// It must also expand the other kinds of entry to nothing and undefine this macro, or their cases
// would land in the wrong switch. Two entries of one kind with the same ID fail to compile as
// duplicate case labels.
#define VORN_DW_TAG(ID, NAME)                                                                     \
  case ID:                                                                                        \
    return "DW_TAG_" #NAME;
#include "vorn/dwarf/Dwarf.def"
  }
  return {};
}

std::string_view getAttributeName(unsigned Value) {
  switch (Value) {
#define VORN_DW_AT(ID, NAME)                                                                      \
  case ID:                                                                                        \
    return "DW_AT_" #NAME;
#include "vorn/dwarf/Dwarf.def"
  }
  return {};
}

std::string_view getFormName(unsigned Value) {
  switch (Value) {
#define VORN_DW_FORM(ID, NAME)                                                                    \
  case ID:                                                                                        \
    return "DW_FORM_" #NAME;
#include "vorn/dwarf/Dwarf.def"
  }
  return {};
}

std::string_view getLNStandardName(unsigned Value) {
  switch (Value) {
// Standard and extended line opcodes need separate tables, because their numbers overlap: 1 is
// DW_LNS_copy here and DW_LNE_end_sequence in the extended set.
#define VORN_DW_LNS(ID, NAME)                                                                     \
  case ID:                                                                                        \
    return "DW_LNS_" #NAME;
#include "vorn/dwarf/Dwarf.def"
  }
  return {};
}

std::string_view getLNExtendedName(unsigned Value) {
  switch (Value) {
#define VORN_DW_LNE(ID, NAME)                                                                     \
  case ID:                                                                                        \
    return "DW_LNE_" #NAME;
#include "vorn/dwarf/Dwarf.def"
  }
  return {};
}

std::string_view getLNCTName(unsigned Value) {
  switch (Value) {
#define VORN_DW_LNCT(ID, NAME)                                                                    \
  case ID:                                                                                        \
    return "DW_LNCT_" #NAME;
#include "vorn/dwarf/Dwarf.def"
  }
  return {};
}

std::string_view getUnitTypeName(unsigned Value) {
  switch (Value) {
#define VORN_DW_UT(ID, NAME)                                                                      \
  case ID:                                                                                        \
    return "DW_UT_" #NAME;
#include "vorn/dwarf/Dwarf.def"
  }
  return {};
}

std::string_view getLanguageName(unsigned Value) {
  switch (Value) {
#define VORN_DW_LANG(ID, NAME)                                                                    \
  case ID:                                                                                        \
    return "DW_LANG_" #NAME;
#include "vorn/dwarf/Dwarf.def"
  }
  return {};
}

// The prefix passed here must match the one in the corresponding macro, so that known and unknown
// values read alike.
std::string TagString(unsigned Value) { return nameOr(getTagName(Value), "DW_TAG_", Value); }
std::string AttributeString(unsigned Value) {
  return nameOr(getAttributeName(Value), "DW_AT_", Value);
}
std::string FormEncodingString(unsigned Value) {
  return nameOr(getFormName(Value), "DW_FORM_", Value);
}
std::string LNStandardString(unsigned Value) {
  return nameOr(getLNStandardName(Value), "DW_LNS_", Value);
}
std::string LNExtendedString(unsigned Value) {
  return nameOr(getLNExtendedName(Value), "DW_LNE_", Value);
}
std::string LNCTString(unsigned Value) { return nameOr(getLNCTName(Value), "DW_LNCT_", Value); }
std::string UnitTypeString(unsigned Value) {
  return nameOr(getUnitTypeName(Value), "DW_UT_", Value);
}
std::string LanguageString(unsigned Value) {
  return nameOr(getLanguageName(Value), "DW_LANG_", Value);
}

} // namespace vorn::dwarf
