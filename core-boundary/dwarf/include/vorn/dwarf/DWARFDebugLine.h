// Line-number programs (.debug_line), DWARF versions 2 to 5: the table
// header ("prologue"), the row matrix its opcodes produce, and a parser that
// walks a section table by table.
//
// Damage is reported through two handlers. A recoverable error leaves the
// table's length usable, so parsing goes on at the next table; an
// unrecoverable one (a length that cannot be trusted) ends the walk. No read
// leaves the section and every loop advances, so no input makes the parser
// hang.
#pragma once

#include "vorn/dwarf/DWARFContext.h"
#include "vorn/dwarf/DWARFDataExtractor.h"
#include "vorn/dwarf/DWARFFormValue.h"
#include "vorn/dwarf/Dwarf.h"
#include "vorn/support/Error.h"
#include "vorn/support/FunctionRef.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace vorn {
class raw_ostream;
}

namespace vorn::dwarf {

class DWARFUnit;

class DWARFDebugLine {
public:
  struct FileNameEntry {
    /// DW_FORM_string, strp, line_strp or an strx form.
    DWARFFormValue Name;
    uint64_t DirIdx = 0;
    uint64_t ModTime = 0;
    uint64_t Length = 0;
    std::optional<std::array<uint8_t, 16>> Checksum;
  };

  /// Which optional v5 content types the file entries carry.
  struct ContentTypeTracker {
    bool HasModTime = false;
    bool HasLength = false;
    bool HasMD5 = false;
  };

  /// A v5 entry format: content type and form.
  struct EntryFormat {
    uint64_t ContentType;
    dwarf::Form Form;
  };

  struct Prologue {
    /// Offset of the table (its unit length) in the section.
    uint64_t Offset = 0;
    uint64_t TotalLength = 0;
    /// Version, format, and the address size: from the v5 header, else from
    /// the unit that names this table, else from the extractor (0: unknown).
    dwarf::FormParams FormParams;
    uint8_t SegSelectorSize = 0;
    uint64_t PrologueLength = 0;
    uint8_t MinInstLength = 0;
    uint8_t MaxOpsPerInst = 0;
    uint8_t DefaultIsStmt = 0;
    int8_t LineBase = 0;
    uint8_t LineRange = 0;
    uint8_t OpcodeBase = 0;
    /// Operand counts of opcodes 1 .. OpcodeBase-1.
    std::vector<uint8_t> StandardOpcodeLengths;
    std::vector<EntryFormat> DirectoryEntryFormat;
    std::vector<EntryFormat> FileEntryFormat;
    std::vector<DWARFFormValue> IncludeDirectories;
    std::vector<FileNameEntry> FileNames;
    ContentTypeTracker ContentTypes;

    uint16_t getVersion() const { return FormParams.Version; }
    DwarfFormat getFormat() const { return FormParams.Format; }
    uint8_t getAddressSize() const { return FormParams.AddrSize; }
    uint32_t sizeofTotalLength() const { return getUnitLengthFieldByteSize(getFormat()); }
    /// Bytes of the whole table, unit length field included.
    uint64_t getLength() const { return TotalLength + sizeofTotalLength(); }
    /// Offset of the first byte after the table.
    uint64_t getEndOffset() const { return Offset + getLength(); }
    /// Offset of the first opcode (the end of the header).
    uint64_t getProgramOffset() const;
    void clear();

    /// The text of a directory or file name value: inline, or read from
    /// .debug_str / .debug_line_str of the context's object.
    std::optional<std::string_view> getString(const DWARFFormValue &V) const;

    /// Reads the header at *OffsetPtr (a table start). On success *OffsetPtr
    /// is the first opcode's offset. Problems after a usable length (bad
    /// version, truncated or inconsistent fields) are returned with
    /// TotalLength set, so the caller can skip the table; a length that
    /// cannot be used leaves TotalLength 0 and Unrecoverable set.
    Error parse(const DWARFDataExtractor &Data, uint64_t *OffsetPtr, const DWARFContext &Ctx,
                const DWARFUnit *U, function_ref<void(Error)> RecoverableErrorHandler,
                bool *Unrecoverable = nullptr);

    void dump(raw_ostream &OS, bool Verbose) const;

    // Set by parse for string look-ups; not owned.
    const DWARFContext *Ctx = nullptr;
  };

  /// One row of the line-number matrix.
  struct Row {
    explicit Row(bool DefaultIsStmt = false) { reset(DefaultIsStmt); }
    /// The state at the start of a sequence.
    void reset(bool DefaultIsStmt);

    uint64_t Address;
    uint32_t Line;
    uint16_t Column;
    uint16_t File;
    uint32_t Discriminator;
    uint8_t Isa;
    uint8_t OpIndex;
    bool IsStmt;
    bool BasicBlock;
    bool EndSequence;
    bool PrologueEnd;
    bool EpilogueBegin;

    static void dumpTableHeader(raw_ostream &OS, unsigned Indent);
    void dump(raw_ostream &OS, unsigned Indent) const;
  };

  /// A run of rows with increasing addresses, ended by DW_LNE_end_sequence.
  struct Sequence {
    uint64_t LowPC = 0;
    uint64_t HighPC = 0;
    /// Rows [FirstRowIndex, LastRowIndex) of the table, end row included.
    size_t FirstRowIndex = 0;
    size_t LastRowIndex = 0;
  };

  struct LineTable {
    DWARFDebugLine::Prologue Prologue;
    std::vector<Row> Rows;
    std::vector<Sequence> Sequences;

    /// Parses the table at *OffsetPtr, writing what it reads to OS when given
    /// (header, the opcodes when Verbose, then the rows). *OffsetPtr ends at
    /// the next table. Rows read before a problem are kept.
    /// Unrecoverable reports a length that cannot be trusted.
    Error parse(const DWARFDataExtractor &Data, uint64_t *OffsetPtr, const DWARFContext &Ctx,
                const DWARFUnit *U, function_ref<void(Error)> RecoverableErrorHandler,
                raw_ostream *OS = nullptr, bool Verbose = false, bool *Unrecoverable = nullptr);
    void clear();
  };

  /// Walks the tables of a .debug_line section in order.
  class SectionParser {
  public:
    /// Units name their tables through DW_AT_stmt_list; a table named by a
    /// unit takes the unit's address size. Units may be empty.
    SectionParser(DWARFDataExtractor &Data, const DWARFContext &C,
                  DWARFContext::unit_range Units);

    /// Parses the table at getOffset() and moves to the next. Problems inside
    /// the table go to RecoverableErrorHandler; a length that makes the next
    /// table unreachable goes to UnrecoverableErrorHandler and ends the walk.
    LineTable parseNext(function_ref<void(Error)> RecoverableErrorHandler,
                        function_ref<void(Error)> UnrecoverableErrorHandler,
                        raw_ostream *OS = nullptr, bool Verbose = false);
    /// Moves past the table at getOffset() without running its program.
    void skip(function_ref<void(Error)> RecoverableErrorHandler,
              function_ref<void(Error)> UnrecoverableErrorHandler);

    bool done() const { return Done; }
    uint64_t getOffset() const { return Offset; }

  private:
    const DWARFUnit *unitFor(uint64_t TableOffset) const;
    void moveToNextTable(uint64_t OldOffset, const Prologue &P,
                         function_ref<void(Error)> UnrecoverableErrorHandler);

    DWARFDataExtractor &Data;
    const DWARFContext &Context;
    std::map<uint64_t, const DWARFUnit *> LineToUnit;
    uint64_t Offset = 0;
    bool Done = false;
  };
};

} // namespace vorn::dwarf

namespace vorn {
using dwarf::DWARFDebugLine;
} // namespace vorn
