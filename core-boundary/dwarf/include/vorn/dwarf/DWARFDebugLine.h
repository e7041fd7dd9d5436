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

  /// One opcode of a line program as the parser read it, kept for listings.
  struct Instruction {
    /// What went wrong with the opcode, if anything.
    enum class Problem : uint8_t {
      None,
      BadLength,         ///< an extended opcode's length does not read
      LengthPastEnd,     ///< an extended opcode's length runs past the table
      ZeroLength,        ///< an extended opcode of length 0
      BadOperandSize,    ///< DW_LNE_set_address with an operand of 0 or more than 8 bytes
      OperandsRunOut,    ///< the operands run past the opcode's or the table's end
      ZeroLineRange,     ///< an address advance that needs a line range of 0
    };
    uint64_t Offset = 0;
    /// 0 for an extended opcode, whose own opcode is SubOpcode.
    uint8_t Opcode = 0;
    uint8_t SubOpcode = 0;
    Problem Issue = Problem::None;
    /// A standard opcode whose header length differs from the standard one.
    bool Unknown = false;
    /// Extended: the length; unknown standard: its operand count; another
    /// extended opcode: the operand bytes skipped; set_address: the operand size.
    uint64_t Length = 0;
    /// The operand: an address (the one after the opcode for address
    /// advances), advance, file, column, ISA, discriminator or directory index.
    uint64_t Value = 0;
    /// DW_LNS_advance_line's delta, a special opcode's line delta.
    int64_t Delta = 0;
    /// DW_LNE_define_file's name.
    std::string_view Name;
    /// Index of the row the opcode appended, if it did.
    std::optional<size_t> Row;
  };

  struct LineTable {
    DWARFDebugLine::Prologue Prologue;
    std::vector<Row> Rows;
    std::vector<Sequence> Sequences;

    /// Parses the table at *OffsetPtr. *OffsetPtr ends at the next table. Rows
    /// read before a problem are kept. Unrecoverable reports a length that
    /// cannot be trusted. Program, when given, receives the opcodes read.
    /// HeaderRead, when given, tells whether the header was read (a table
    /// whose header does not read has nothing to list).
    Error parse(const DWARFDataExtractor &Data, uint64_t *OffsetPtr, const DWARFContext &Ctx,
                const DWARFUnit *U, function_ref<void(Error)> RecoverableErrorHandler,
                bool *Unrecoverable = nullptr, std::vector<Instruction> *Program = nullptr,
                bool *HeaderRead = nullptr);
    /// Writes the header, with Verbose the opcodes of Program, then the rows.
    void dump(raw_ostream &OS, bool Verbose, const std::vector<Instruction> &Program) const;
    void clear();

  private:
    /// Runs the program from Pos to the table's end.
    Error parseProgram(const DWARFDataExtractor &Data, uint64_t Pos,
                       function_ref<void(Error)> RecoverableErrorHandler,
                       std::vector<Instruction> *Program);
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
    /// With OS, the table is then listed there (LineTable::dump).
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
