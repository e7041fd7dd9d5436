// GNU readelf for tests: running it, and parsers for the text it prints for
// --debug-dump=info, abbrev, line (raw header), str-offsets and decodedline
// (with -W), the reference the DWARF reader and the tools are checked against.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::testing {

/// Whether GNU readelf is on PATH.
bool haveReadelf();
/// readelf's standard output for Args and then File; nothing when readelf is
/// missing or fails.
std::optional<std::string> runReadelf(const std::vector<std::string> &Args,
                                      const std::string &File);

struct ReadelfAttr {
  uint64_t Offset = 0;
  std::string Name;
  /// "DW_FORM_..." from the "(form) " prefix of wide output.
  std::string Form;
  /// The value text after the form.
  std::string Value;
};

struct ReadelfDIE {
  uint64_t Offset = 0;
  unsigned Depth = 0;
  uint64_t AbbrevCode = 0;
  /// Empty for a null entry.
  std::string Tag;
  std::vector<ReadelfAttr> Attrs;
};

struct ReadelfUnit {
  uint64_t Offset = 0;
  uint64_t Length = 0;
  bool Is64 = false;
  unsigned Version = 0;
  /// "DW_UT_compile" etc.; empty before version 5.
  std::string UnitType;
  uint64_t AbbrevOffset = 0;
  unsigned PointerSize = 0;
  std::optional<uint64_t> Signature;
  std::optional<uint64_t> TypeOffset;
  std::vector<ReadelfDIE> DIEs;
};

struct ReadelfInfoSection {
  /// ".debug_info" or ".debug_types".
  std::string Name;
  std::vector<ReadelfUnit> Units;
};

std::vector<ReadelfInfoSection> parseReadelfInfo(const std::string &Text);

struct ReadelfAbbrevAttr {
  std::string Attr;
  std::string Form;
  std::optional<int64_t> ImplicitConst;
};

struct ReadelfAbbrev {
  uint64_t Code = 0;
  std::string Tag;
  bool HasChildren = false;
  std::vector<ReadelfAbbrevAttr> Attrs;
};

struct ReadelfAbbrevTable {
  uint64_t Offset = 0;
  std::vector<ReadelfAbbrev> Abbrevs;
};

std::vector<ReadelfAbbrevTable> parseReadelfAbbrev(const std::string &Text);

struct ReadelfLineFile {
  uint64_t Dir = 0;
  std::string Name;
};

struct ReadelfLineHeader {
  uint64_t Offset = 0;
  uint64_t Length = 0;
  unsigned Version = 0;
  std::optional<unsigned> AddressSize;
  uint64_t PrologueLength = 0;
  unsigned MinInstLength = 0;
  std::optional<unsigned> MaxOpsPerInst;
  unsigned DefaultIsStmt = 0;
  int LineBase = 0;
  unsigned LineRange = 0;
  unsigned OpcodeBase = 0;
  std::vector<unsigned> OpcodeArgs;
  /// Directory and file names as printed (strings of indirect forms without
  /// the "(indirect ...): " prefix).
  std::vector<std::string> Dirs;
  std::vector<ReadelfLineFile> Files;
};

std::vector<ReadelfLineHeader> parseReadelfLineHeaders(const std::string &Text);

/// The strings of --debug-dump=str-offsets, by index.
std::vector<std::string> parseReadelfStrOffsets(const std::string &Text);

struct ReadelfLineRow {
  std::string File;
  /// None for the end of a sequence ("-").
  std::optional<uint64_t> Line;
  uint64_t Address = 0;
  bool IsStmt = false;
};

/// The rows of every table, in order.
std::vector<ReadelfLineRow> parseReadelfDecodedLine(const std::string &Text);

} // namespace vorn::testing
