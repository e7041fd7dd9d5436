/*
 * Decodes line number tables of versions 2 to 5 into rows that map addresses to source lines, and
 * prints them. SectionParser goes from table to table; for each, LineTable::parse() has the
 * Prologue read the header, then parseProgram() runs the opcodes on a state Row and appends copies
 * of it to Rows. The unit length fixes where the next table starts, so a damaged table can be
 * reported and passed over, whereas an unusable length ends the section. Recoverable problems go
 * to a handler during parsing; the others come back as an Error.
 */
#include "vorn/dwarf/DWARFDebugLine.h"

#include "vorn/dwarf/DWARFUnit.h"
#include "vorn/support/Format.h"
#include "vorn/support/raw_ostream.h"
#include "vorn/support/Hex.h"


#include <cinttypes>

namespace vorn::dwarf {

namespace {

/// Operand counts the standard gives its opcodes; a header that disagrees
/// makes the opcode unknown (its operands are then skipped as ULEB128s).
constexpr uint8_t StandardLengths[] = {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1};

Error tableError(uint64_t TableOffset, const std::string &What) {
  return createStringError(std::errc::illegal_byte_sequence, "line table at offset %s: %s",
                           hexNumber(TableOffset).c_str(), What.c_str());
}

void writeQuoted(raw_ostream &OS, std::string_view S) {
  OS << '"';
  OS.write_escaped(S);
  OS << '"';
}

} // namespace

// Start state of a sequence: line and file begin at 1, and the statement flag comes from the
// header.
void DWARFDebugLine::Row::reset(bool DefaultIsStmt) {
  Address = 0;
  Line = 1;
  Column = 0;
  File = 1;
  Discriminator = 0;
  Isa = 0;
  OpIndex = 0;
  IsStmt = DefaultIsStmt;
  BasicBlock = false;
  EndSequence = false;
  PrologueEnd = false;
  EpilogueBegin = false;
}

void DWARFDebugLine::Row::dumpTableHeader(raw_ostream &OS, unsigned Indent) {
  OS.indent(Indent);
  OS << "Address            Line   Column File   ISA Discriminator Flags\n";
  OS.indent(Indent);
  OS << "------------------ ------ ------ ------ --- ------------- -------------\n";
}

// The field widths match the columns of dumpTableHeader(), so the two have to change together.
void DWARFDebugLine::Row::dump(raw_ostream &OS, unsigned Indent) const {
  OS.indent(Indent);
  OS << format("0x%16.16" PRIx64 " %6u %6u %6u %3u %13u", Address, unsigned(Line),
               unsigned(Column), unsigned(File), unsigned(Isa), unsigned(Discriminator));
  if (IsStmt)
    OS << " is_stmt";
  if (BasicBlock)
    OS << " basic_block";
  if (PrologueEnd)
    OS << " prologue_end";
  if (EpilogueBegin)
    OS << " epilogue_begin";
  if (EndSequence)
    OS << " end_sequence";
  OS << "\n";
}

void DWARFDebugLine::Prologue::clear() { *this = Prologue(); }

// Adds up what precedes the program: unit length, version, in version 5 the address and segment
// selector sizes, the header length field, and the bytes that field counts. A version 4 DWARF32
// table at offset 0 with header length 0x20 gives 4 + 2 + 4 + 32 = 42, or 0x2a.
uint64_t DWARFDebugLine::Prologue::getProgramOffset() const {
  return Offset + sizeofTotalLength() + 2 + (getVersion() >= 5 ? 2 : 0) +
         FormParams.getDwarfOffsetByteSize() + PrologueLength;
}

// Returns inline strings directly and looks up the two offset forms in their sections. Other
// forms, a missing context and an offset that cannot be read give no value, which dump() shows as
// form and number. For the offset forms the view points into the section data.
std::optional<std::string_view>
DWARFDebugLine::Prologue::getString(const DWARFFormValue &V) const {
  if (V.getForm() == DW_FORM_string)
    return V.getBytes();
  if (!Ctx)
    return std::nullopt;
  std::string_view Section;
  if (V.getForm() == DW_FORM_line_strp)
    Section = Ctx->getDWARFObj().getLineStrSection();
  else if (V.getForm() == DW_FORM_strp)
    Section = Ctx->getDWARFObj().getStrSection();
  else
    return std::nullopt;
  uint64_t Pos = V.getRawUValue();
  DataExtractor Data(Section, true, 0);
  Error Err = Error::success();
  std::string_view S = Data.getCStrRef(&Pos, &Err);
  if (Err) {
    consumeError(std::move(Err));
    return std::nullopt;
  }
  return S;
}

namespace {

bool isStringForm(dwarf::Form F) {
  return DWARFFormValue::getFormClass(F) == DWARFFormValue::FC_String;
}

/// Reads a v5 entry-format list: a count, then content type / form pairs.
Error readEntryFormat(const DWARFDataExtractor &Data, uint64_t *Pos, const char *What,
                      std::vector<DWARFDebugLine::EntryFormat> &Out) {
  Error Err = Error::success();
  uint8_t Count = Data.getU8(Pos, &Err);
  for (unsigned I = 0; I < Count && !Err; ++I) {
    uint64_t At = *Pos;
    uint64_t Type = Data.getULEB128(Pos, &Err);
    uint64_t Form = Data.getULEB128(Pos, &Err);
    if (Err)
      break;
    // A form of unknown size would make all later values unreadable, and this format has no place
    // to store an implicit constant. Unknown content types pass, since their values can be stepped
    // over by form.
    if (Form > 0xffff || !isKnownForm(static_cast<dwarf::Form>(Form)) ||
        Form == DW_FORM_implicit_const)
      return createStringError(std::errc::illegal_byte_sequence,
                               "%s format at offset %s: unsupported form 0x%" PRIx64, What,
                               hexNumber(At).c_str(), Form);
    Out.push_back({Type, static_cast<dwarf::Form>(Form)});
  }
  if (Err)
    return createStringError(std::errc::illegal_byte_sequence, "%s format: %s", What,
                             toString(std::move(Err)).c_str());
  return Error::success();
}

/// Checks that entries of this format name a path and always take bytes, so
/// that any count of them is bounded by the header's length.
Error checkEntryFormat(const std::vector<DWARFDebugLine::EntryFormat> &Format, const char *What) {
  for (const DWARFDebugLine::EntryFormat &F : Format)
    if (F.ContentType == DW_LNCT_path) {
      if (!isStringForm(F.Form))
        return createStringError(std::errc::illegal_byte_sequence,
                                 "%s format: DW_LNCT_path has non-string form %s", What,
                                 FormEncodingString(F.Form).c_str());
      return Error::success();
    }
  return createStringError(std::errc::illegal_byte_sequence, "%s format has no DW_LNCT_path",
                           What);
}

} // namespace

// Reads the header at *OffsetPtr and, on success, moves the offset to the first opcode. An error
// before the table's end is known counts as unrecoverable; after a later one getEndOffset() still
// works, so the caller can pass over this table. *OffsetPtr is untouched by either kind of error.
Error DWARFDebugLine::Prologue::parse(const DWARFDataExtractor &Data, uint64_t *OffsetPtr,
                                      const DWARFContext &Context, const DWARFUnit *U,
                                      function_ref<void(Error)> RecoverableErrorHandler,
                                      bool *Unrecoverable) {
  clear();
  Ctx = &Context;
  Offset = *OffsetPtr;
  if (Unrecoverable)
    *Unrecoverable = false;
  auto unrecoverable = [&](Error E) {
    if (Unrecoverable)
      *Unrecoverable = true;
    TotalLength = 0;
    return E;
  };

  Error Err = Error::success();
  uint64_t Pos = Offset;
  auto [Length, Format] = Data.getInitialLength(&Pos, &Err);
  if (Err)
    return unrecoverable(tableError(Offset, "cannot read the unit length: " +
                                                toString(std::move(Err))));
  FormParams.Format = Format;
  const uint64_t LengthField = Pos - Offset;
  // Pos lies within the data after a successful read, so the subtraction cannot wrap. Comparing
  // lengths instead of end offsets keeps a huge 64-bit Length from overflowing.
  if (Length > Data.size() || Length > Data.size() - Pos)
    return unrecoverable(tableError(
        Offset, "unit length " + hexNumber(Length) + " runs past the end of the section (size " +
                    hexNumber(Data.size()) + ")"));
  // From here on the table's extent is known, so the errors below leave TotalLength in place.
  TotalLength = Length;
  const uint64_t End = Offset + LengthField + Length;
  const DWARFDataExtractor Table = Data.getTruncated(End);

  auto truncated = [&](const char *Field) {
    return tableError(Offset, std::string("truncated header (") + Field +
                                  "): " + toString(std::move(Err)));
  };

  FormParams.Version = Table.getU16(&Pos, &Err);
  if (Err)
    return truncated("version");
  if (getVersion() < 2 || getVersion() > 5)
    return tableError(Offset, "unsupported version " + std::to_string(getVersion()));
  if (getVersion() >= 5) {
    FormParams.AddrSize = Table.getU8(&Pos, &Err);
    SegSelectorSize = Table.getU8(&Pos, &Err);
    if (Err)
      return truncated("address size");
  } else {
    // Headers before version 5 store no address size, so it comes from the unit that refers to the
    // table or, without one, from the extractor. If the result is 0, the first DW_LNE_set_address
    // of a usual width supplies it.
    FormParams.AddrSize = U ? U->getAddressByteSize() : Data.getAddressSize();
  }
  PrologueLength = Table.getUnsigned(&Pos, FormParams.getDwarfOffsetByteSize(), &Err);
  if (Err)
    return truncated("header length");
  // The header length counts from just after its own field, which is where Pos stands now.
  if (PrologueLength > End - Pos)
    return tableError(Offset, "header length " + hexNumber(PrologueLength) +
                                  " runs past the end of the table at " + hexNumber(End));
  const uint64_t HeaderEnd = Pos + PrologueLength;
  // Header fields must lie within the header, not merely within the table.
  const DWARFDataExtractor Header = Data.getTruncated(HeaderEnd);

  MinInstLength = Header.getU8(&Pos, &Err);
  // The field was added in version 4. Earlier headers hold no byte for it, and 1 selects plain
  // address arithmetic.
  MaxOpsPerInst = getVersion() >= 4 ? Header.getU8(&Pos, &Err) : 1;
  DefaultIsStmt = Header.getU8(&Pos, &Err);
  // Signed, so that special opcodes can also move the line backwards.
  LineBase = static_cast<int8_t>(Header.getU8(&Pos, &Err));
  LineRange = Header.getU8(&Pos, &Err);
  OpcodeBase = Header.getU8(&Pos, &Err);
  if (Err)
    return truncated("fixed fields");
  // The array of lengths has OpcodeBase - 1 entries, which 0 would turn into a negative count. A
  // base of 13 gives 12 entries; 1 is accepted and gives none.
  if (OpcodeBase == 0)
    return tableError(Offset, "opcode base is 0");
  StandardOpcodeLengths.reserve(OpcodeBase - 1);
  for (unsigned I = 1; I < OpcodeBase && !Err; ++I)
    StandardOpcodeLengths.push_back(Header.getU8(&Pos, &Err));
  if (Err)
    return truncated("standard opcode lengths");

  // Before version 5 both lists end with an empty string, and each file name is followed by
  // directory index, time and length. The names are stored under DW_FORM_string, so getString()
  // handles them like inline strings of version 5.
  if (getVersion() < 5) {
    while (true) {
      std::string_view Dir = Header.getCStrRef(&Pos, &Err);
      if (Err)
        return truncated("include directories");
      if (Dir.empty())
        break;
      IncludeDirectories.push_back(DWARFFormValue::createFromBytes(DW_FORM_string, Dir));
    }
    while (true) {
      std::string_view Name = Header.getCStrRef(&Pos, &Err);
      if (Err)
        return truncated("file names");
      if (Name.empty())
        break;
      FileNameEntry F;
      F.Name = DWARFFormValue::createFromBytes(DW_FORM_string, Name);
      F.DirIdx = Header.getULEB128(&Pos, &Err);
      F.ModTime = Header.getULEB128(&Pos, &Err);
      F.Length = Header.getULEB128(&Pos, &Err);
      if (Err)
        return truncated("file names");
      FileNames.push_back(F);
    }
    ContentTypes.HasModTime = true;
    ContentTypes.HasLength = true;
  } else {
    const dwarf::FormParams ValueParams = FormParams;
    // Reads a count and then that many entries, each laid out as Fmt says. Pos and Err are shared
    // with the enclosing parse, so the lists have to be read in the order they are stored.
    auto readEntries = [&](const char *What, const std::vector<EntryFormat> &Fmt,
                           auto &&Store) -> Error {
      uint64_t Count = Header.getULEB128(&Pos, &Err);
      if (Err)
        return truncated(What);
      // An empty list may have an empty format, so the path check waits until there is an entry to
      // read.
      if (Count == 0)
        return Error::success();
      if (Error E = checkEntryFormat(Fmt, What))
        return tableError(Offset, toString(std::move(E)));
      for (uint64_t I = 0; I < Count; ++I) {
        FileNameEntry Entry;
        for (const EntryFormat &F : Fmt) {
          uint64_t At = Pos;
          // The form decides how many bytes are consumed, whatever the content type, which is why
          // unknown types can be ignored below.
          Expected<DWARFFormValue> V = DWARFFormValue::extract(F.Form, Header, &Pos, ValueParams);
          if (!V)
            return tableError(Offset, std::string(What) + " entry " + std::to_string(I) +
                                          " at offset " + hexNumber(At) + ": " +
                                          toString(V.takeError()));
          switch (F.ContentType) {
          case DW_LNCT_path:
            Entry.Name = *V;
            break;
          case DW_LNCT_directory_index:
            Entry.DirIdx = V->getRawUValue();
            break;
          case DW_LNCT_timestamp:
            Entry.ModTime = V->getRawUValue();
            break;
          case DW_LNCT_size:
            Entry.Length = V->getRawUValue();
            break;
          case DW_LNCT_MD5:
            // Values of this form are 16 bytes long, which the copy below relies on.
            if (V->getForm() != DW_FORM_data16)
              return tableError(Offset, std::string(What) + " entry " + std::to_string(I) +
                                            ": DW_LNCT_MD5 has form " +
                                            FormEncodingString(V->getForm()));
            Entry.Checksum.emplace();
            for (size_t B = 0; B < 16; ++B)
              (*Entry.Checksum)[B] = static_cast<uint8_t>(V->getBytes()[B]);
            break;
          default:
            break;
          }
        }
        Store(std::move(Entry));
      }
      return Error::success();
    };
    if (Error E = readEntryFormat(Header, &Pos, "directory entry", DirectoryEntryFormat))
      return tableError(Offset, toString(std::move(E)));
    if (Error E = readEntries("directory", DirectoryEntryFormat,
                              [&](FileNameEntry &&E) { IncludeDirectories.push_back(E.Name); }))
      return E;
    if (Error E = readEntryFormat(Header, &Pos, "file name entry", FileEntryFormat))
      return tableError(Offset, toString(std::move(E)));
    // These flags record which columns the format has, so dump() can print a stored 0 and still
    // leave out a column that is absent.
    for (const EntryFormat &F : FileEntryFormat) {
      ContentTypes.HasModTime |= F.ContentType == DW_LNCT_timestamp;
      ContentTypes.HasLength |= F.ContentType == DW_LNCT_size;
      ContentTypes.HasMD5 |= F.ContentType == DW_LNCT_MD5;
    }
    if (Error E = readEntries("file name", FileEntryFormat,
                              [&](FileNameEntry &&E) { FileNames.push_back(std::move(E)); }))
      return E;
  }

  // Header reads are bounded by HeaderEnd, so a mismatch means unused bytes, not an overrun. The
  // declared length decides where the program starts.
  if (Pos != HeaderEnd)
    RecoverableErrorHandler(tableError(
        Offset, "header ends at " + hexNumber(Pos) + " but its length says " +
                    hexNumber(HeaderEnd) + "; the program is read from " + hexNumber(HeaderEnd)));
  *OffsetPtr = HeaderEnd;
  return Error::success();
}

void DWARFDebugLine::Prologue::dump(raw_ostream &OS, bool Verbose) const {
  auto field = [&](std::string_view Name) -> raw_ostream & {
    OS << "  " << left_justify(Name, 26);
    return OS;
  };
  OS << "Line table at offset " << format("0x%8.8" PRIx64, Offset) << ":\n";
  field("Length:") << format("0x%8.8" PRIx64, TotalLength)
                   << (getFormat() == DWARF64 ? " (DWARF64)" : " (DWARF32)") << "\n";
  field("Version:") << getVersion() << "\n";
  if (getVersion() >= 5) {
    field("Address size:") << unsigned(getAddressSize()) << "\n";
    field("Segment selector size:") << unsigned(SegSelectorSize) << "\n";
  }
  field("Header length:") << format("0x%8.8" PRIx64, PrologueLength) << "\n";
  field("Min instruction length:") << unsigned(MinInstLength) << "\n";
  if (getVersion() >= 4)
    field("Max ops per instruction:") << unsigned(MaxOpsPerInst) << "\n";
  field("Default is_stmt:") << unsigned(DefaultIsStmt) << "\n";
  field("Line base:") << int(LineBase) << "\n";
  field("Line range:") << unsigned(LineRange) << "\n";
  field("Opcode base:") << unsigned(OpcodeBase) << "\n";
  OS << "  Standard opcode lengths:\n";
  for (size_t I = 0; I < StandardOpcodeLengths.size(); ++I)
    OS << "    " << left_justify(LNStandardString(unsigned(I + 1)), 26)
       << unsigned(StandardOpcodeLengths[I]) << "\n";

  auto formats = [&](const char *Title, const std::vector<EntryFormat> &Fmt) {
    OS << "  " << Title << ":";
    for (const EntryFormat &F : Fmt)
      OS << " " << LNCTString(unsigned(F.ContentType & 0xffff)) << "/"
         << FormEncodingString(F.Form);
    OS << "\n";
  };
  // Falls back to the form and raw value for a string that cannot be resolved; verbose output adds
  // them to resolved ones that are not inline.
  auto name = [&](const DWARFFormValue &V) {
    if (std::optional<std::string_view> S = getString(V))
      writeQuoted(OS, *S);
    else
      OS << "<" << FormEncodingString(V.getForm()) << " " << hexNumber(V.getRawUValue()) << ">";
    if (Verbose && V.getForm() != DW_FORM_string)
      OS << " (" << FormEncodingString(V.getForm()) << " " << hexNumber(V.getRawUValue()) << ")";
  };

  if (getVersion() >= 5)
    formats("Directory entry format", DirectoryEntryFormat);
  OS << "  Include directories:\n";
  for (size_t I = 0; I < IncludeDirectories.size(); ++I) {
    OS << "    [" << I << "] ";
    name(IncludeDirectories[I]);
    OS << "\n";
  }
  if (getVersion() >= 5)
    formats("File name entry format", FileEntryFormat);
  OS << "  File names:\n";
  // Version 5 counts files from 0, earlier versions from 1.
  const size_t FirstFile = getVersion() >= 5 ? 0 : 1;
  for (size_t I = 0; I < FileNames.size(); ++I) {
    const FileNameEntry &F = FileNames[I];
    OS << "    [" << (I + FirstFile) << "] ";
    name(F.Name);
    OS << " dir " << F.DirIdx;
    if (ContentTypes.HasModTime)
      OS << " mtime " << hexNumber(F.ModTime);
    if (ContentTypes.HasLength)
      OS << " length " << F.Length;
    if (F.Checksum) {
      OS << " md5 ";
      for (uint8_t B : *F.Checksum)
        OS << format_hex_no_prefix(B, 2);
    }
    OS << "\n";
  }
}

void DWARFDebugLine::LineTable::clear() {
  Prologue.clear();
  Rows.clear();
  Sequences.clear();
}

// Parses header and program, discarding earlier contents. Unless the error is fatal, *OffsetPtr
// ends up at the table's end even if header or program failed. HeaderRead tells the caller that
// the prologue is complete enough to print, which holds even when the program then fails.
Error DWARFDebugLine::LineTable::parse(const DWARFDataExtractor &Data, uint64_t *OffsetPtr,
                                       const DWARFContext &Ctx, const DWARFUnit *U,
                                       function_ref<void(Error)> RecoverableErrorHandler,
                                       bool *Unrecoverable, std::vector<Instruction> *Program,
                                       bool *HeaderRead) {
  clear();
  if (Program)
    Program->clear();
  if (HeaderRead)
    *HeaderRead = false;
  bool Fatal = false;
  uint64_t Pos = *OffsetPtr;
  Error HeaderErr = Prologue.parse(Data, &Pos, Ctx, U, RecoverableErrorHandler, &Fatal);
  if (Unrecoverable)
    *Unrecoverable = Fatal;
  if (HeaderErr) {
    if (!Fatal)
      *OffsetPtr = Prologue.getEndOffset();
    return HeaderErr;
  }
  if (HeaderRead)
    *HeaderRead = true;
  Error Failure = parseProgram(Data, Pos, RecoverableErrorHandler, Program);
  *OffsetPtr = Prologue.getEndOffset();
  return Failure;
}

// Runs the opcodes from Pos to the table's end. Problems confined to one extended opcode are
// reported and passed over. Those that leave the next opcode's position or the address step
// unknown end the loop through Failure, and the rows gathered so far are kept.
Error DWARFDebugLine::LineTable::parseProgram(const DWARFDataExtractor &Data, uint64_t Pos,
                                              function_ref<void(Error)> RecoverableErrorHandler,
                                              std::vector<Instruction> *Program) {
  using Problem = Instruction::Problem;
  const uint64_t TableOffset = Prologue.Offset;
  const uint64_t End = Prologue.getEndOffset();
  const DWARFDataExtractor Table = Data.getTruncated(End);
  const bool DefaultIsStmt = Prologue.DefaultIsStmt != 0;
  // A stored 0 would make advanceAddress() divide by zero, so it counts as 1.
  const uint8_t MaxOps = Prologue.MaxOpsPerInst ? Prologue.MaxOpsPerInst : 1;
  Row State(DefaultIsStmt);
  size_t SequenceStart = 0;
  // Where the last complete sequence ended; opcodes after it are unfinished.
  uint64_t LastSequenceEnd = Pos;
  Error Failure = Error::success();
  auto fail = [&](uint64_t At, const std::string &What) {
    Failure = tableError(TableOffset, "opcode at offset " + hexNumber(At) + ": " + What);
  };
  // The opcode being read; kept in Program once it is through.
  Instruction In;
  auto keep = [&] {
    if (Program)
      Program->push_back(In);
  };

  // The advance counts operations, not bytes. With several per instruction, whole instructions go
  // to the address and the rest to OpIndex: at 4 per instruction, OpIndex 3 and an advance of 6
  // make 9 operations, so 2 instructions forward and OpIndex 1.
  auto advanceAddress = [&](uint64_t OperationAdvance) {
    if (MaxOps == 1) {
      State.Address += uint64_t(Prologue.MinInstLength) * OperationAdvance;
      return;
    }
    uint64_t Ops = uint64_t(State.OpIndex) + OperationAdvance;
    State.Address += uint64_t(Prologue.MinInstLength) * (Ops / MaxOps);
    State.OpIndex = static_cast<uint8_t>(Ops % MaxOps);
  };
  auto appendRow = [&] {
    // Kept as an index, because growth of Rows may move its elements.
    In.Row = Rows.size();
    Rows.push_back(State);
  };
  // These four apply to a single row. Address, line, file, column and the statement flag carry
  // over to the next.
  auto resetAfterRow = [&] {
    State.Discriminator = 0;
    State.BasicBlock = false;
    State.PrologueEnd = false;
    State.EpilogueBegin = false;
  };

  while (Pos < End && !Failure.getPayload()) {
    const uint64_t OpOffset = Pos;
    Error Err = Error::success();
    uint8_t Opcode = Table.getU8(&Pos, &Err);
    if (Err) {
      fail(OpOffset, toString(std::move(Err)));
      break;
    }
    In = Instruction();
    In.Offset = OpOffset;
    In.Opcode = Opcode;

    // Opcode 0 introduces an extended opcode: a ULEB128 length, then a sub-opcode and its operands
    // within that length. A length of 5 covers the sub-opcode byte and 4 operand bytes.
    if (Opcode == 0) {
      uint64_t Len = Table.getULEB128(&Pos, &Err);
      if (Err) {
        In.Issue = Problem::BadLength;
        keep();
        fail(OpOffset, "extended opcode length: " + toString(std::move(Err)));
        break;
      }
      In.Length = Len;
      // Without a usable length there is no telling where the next opcode starts, so this ends the
      // program.
      if (Len > End - Pos) {
        In.Issue = Problem::LengthPastEnd;
        keep();
        fail(OpOffset, "extended opcode length " + hexNumber(Len) +
                           " runs past the end of the table at " + hexNumber(End));
        break;
      }
      const uint64_t ExtEnd = Pos + Len;
      // Not even a sub-opcode fits, so decoding goes on with the byte after the length.
      if (Len == 0) {
        In.Issue = Problem::ZeroLength;
        keep();
        RecoverableErrorHandler(tableError(
            TableOffset, "extended opcode at offset " + hexNumber(OpOffset) + " has length 0"));
        continue;
      }
      // Bounding the reads at ExtEnd keeps a faulty operand from eating into the next opcode.
      const DWARFDataExtractor Ext = Table.getTruncated(ExtEnd);
      uint8_t Sub = Ext.getU8(&Pos, &Err);
      In.SubOpcode = Sub;
      switch (Sub) {
      case DW_LNE_end_sequence:
        // The closing row goes in first, so Rows[SequenceStart] exists even if the sequence
        // emitted nothing else. Its address is the end of the sequence, and the recorded row range
        // is half-open: it stops one past this row.
        State.EndSequence = true;
        appendRow();
        Sequences.push_back({Rows[SequenceStart].Address, State.Address, SequenceStart,
                             Rows.size()});
        SequenceStart = Rows.size();
        State.reset(DefaultIsStmt);
        LastSequenceEnd = ExtEnd;
        break;
      case DW_LNE_set_address: {
        // The length includes the sub-opcode byte, so 9 leaves an 8-byte address. In.Length is
        // narrowed to the operand because the listing prints that size.
        uint64_t OpSize = Len - 1;
        In.Length = OpSize;
        uint8_t AddrSize = Prologue.getAddressSize();
        // A mismatch is reported, yet the read below goes by the operand's own size.
        if (AddrSize != 0 && OpSize != AddrSize)
          RecoverableErrorHandler(tableError(
              TableOffset, "DW_LNE_set_address at offset " + hexNumber(OpOffset) +
                               " has a " + std::to_string(OpSize) +
                               "-byte operand, the address size is " + std::to_string(AddrSize)));
        if (OpSize == 0 || OpSize > 8) {
          In.Issue = Problem::BadOperandSize;
          RecoverableErrorHandler(tableError(
              TableOffset, "DW_LNE_set_address at offset " + hexNumber(OpOffset) +
                               ": unsupported operand size " + std::to_string(OpSize)));
          Pos = ExtEnd;
          break;
        }
        // With no address size from header, unit or extractor, the first operand of a usual width
        // sets it, and later operands are checked against it.
        if (Prologue.FormParams.AddrSize == 0 &&
            (OpSize == 1 || OpSize == 2 || OpSize == 4 || OpSize == 8))
          Prologue.FormParams.AddrSize = static_cast<uint8_t>(OpSize);
        // Uses the relocating read, because in an object file the stored address may be incomplete
        // until its relocation is applied.
        State.Address = Ext.getRelocatedValue(static_cast<uint32_t>(OpSize), &Pos, nullptr, &Err);
        State.OpIndex = 0;
        In.Value = State.Address;
        break;
      }
      case DW_LNE_define_file: {
        FileNameEntry F;
        // The reads share one error, and the entry is added only if all of them succeeded. It
        // joins the prologue's own list, after the files named in the header.
        F.Name = DWARFFormValue::createFromBytes(DW_FORM_string, Ext.getCStrRef(&Pos, &Err));
        F.DirIdx = Ext.getULEB128(&Pos, &Err);
        F.ModTime = Ext.getULEB128(&Pos, &Err);
        F.Length = Ext.getULEB128(&Pos, &Err);
        In.Name = F.Name.getBytes();
        In.Value = F.DirIdx;
        if (!Err)
          Prologue.FileNames.push_back(F);
        break;
      }
      case DW_LNE_set_discriminator:
        State.Discriminator = static_cast<uint32_t>(Ext.getULEB128(&Pos, &Err));
        In.Value = State.Discriminator;
        break;
      default:
        // In.Length becomes the count of operand bytes passed over, which the listing prints: a
        // length of 5 leaves 4.
        In.Length = ExtEnd - Pos;
        Pos = ExtEnd;
        break;
      }
      // ExtEnd is known, so operands that run out or end early cost this opcode alone, and
      // decoding resumes right behind it.
      if (Err) {
        In.Issue = Problem::OperandsRunOut;
        RecoverableErrorHandler(tableError(TableOffset, "extended opcode at offset " +
                                                            hexNumber(OpOffset) + " (" +
                                                            LNExtendedString(Sub) +
                                                            "): " + toString(std::move(Err))));
        Pos = ExtEnd;
      } else if (Pos != ExtEnd) {
        RecoverableErrorHandler(tableError(
            TableOffset, "extended opcode at offset " + hexNumber(OpOffset) + " (" +
                             LNExtendedString(Sub) + ") has length " + hexNumber(Len) +
                             " but its operands end at " + hexNumber(Pos)));
        Pos = ExtEnd;
      }
      keep();
      continue;
    }

    // The header may declare fewer opcodes than the standard has: with a base of 10, opcodes 10 to
    // 12 are special ones. The comparison also bounds the index below, as the array has OpcodeBase
    // - 1 entries.
    if (Opcode < Prologue.OpcodeBase) {
      const uint8_t Declared = Prologue.StandardOpcodeLengths[Opcode - 1];
      const bool Standard = Opcode <= sizeof(StandardLengths) &&
                            StandardLengths[Opcode - 1] == Declared;
      if (!Standard) {
        // An opcode this reader does not know: skip its declared operands.
        In.Unknown = true;
        In.Length = Declared;
        for (unsigned I = 0; I < Declared && !Err; ++I)
          Table.getULEB128(&Pos, &Err);
      } else {
        switch (Opcode) {
        case DW_LNS_copy:
          appendRow();
          resetAfterRow();
          break;
        case DW_LNS_advance_pc: {
          uint64_t Adv = Table.getULEB128(&Pos, &Err);
          if (!Err)
            advanceAddress(Adv);
          In.Value = Adv;
          break;
        }
        case DW_LNS_advance_line: {
          int64_t Delta = Table.getSLEB128(&Pos, &Err);
          if (!Err)
            State.Line += static_cast<uint32_t>(static_cast<uint64_t>(Delta));
          In.Delta = Delta;
          break;
        }
        case DW_LNS_set_file:
          State.File = static_cast<uint16_t>(Table.getULEB128(&Pos, &Err));
          In.Value = State.File;
          break;
        case DW_LNS_set_column:
          State.Column = static_cast<uint16_t>(Table.getULEB128(&Pos, &Err));
          In.Value = State.Column;
          break;
        case DW_LNS_negate_stmt:
          State.IsStmt = !State.IsStmt;
          break;
        case DW_LNS_set_basic_block:
          State.BasicBlock = true;
          break;
        case DW_LNS_const_add_pc:
          if (Prologue.LineRange == 0) {
            In.Issue = Problem::ZeroLineRange;
            fail(OpOffset, "DW_LNS_const_add_pc with a line range of 0");
            break;
          }
          // Takes the same address step as special opcode 255, but changes no line and adds no
          // row. Base 13 and range 14 give 242 / 14 = 17 operations.
          advanceAddress((255 - Prologue.OpcodeBase) / Prologue.LineRange);
          In.Value = State.Address;
          break;
        case DW_LNS_fixed_advance_pc: {
          uint16_t Adv = Table.getU16(&Pos, &Err);
          if (!Err) {
            // The operand is a plain 16-bit number, not a ULEB128, and is not scaled by
            // MinInstLength, so it bypasses advanceAddress().
            State.Address += Adv;
            State.OpIndex = 0;
          }
          In.Value = Adv;
          break;
        }
        case DW_LNS_set_prologue_end:
          State.PrologueEnd = true;
          break;
        case DW_LNS_set_epilogue_begin:
          State.EpilogueBegin = true;
          break;
        case DW_LNS_set_isa:
          State.Isa = static_cast<uint8_t>(Table.getULEB128(&Pos, &Err));
          In.Value = State.Isa;
          break;
        }
      }
      // Unlike extended opcodes, standard ones carry no length to resume from, so an operand that
      // cannot be read ends the program.
      if (Err) {
        In.Issue = Problem::OperandsRunOut;
        fail(OpOffset, LNStandardString(Opcode) + ": " + toString(std::move(Err)));
      }
      keep();
      continue;
    }

    // A special opcode: advance address and line, then append a row.
    if (Prologue.LineRange == 0) {
      // The address and line steps both divide by the range, so a special opcode has no meaning
      // without one.
      In.Issue = Problem::ZeroLineRange;
      keep();
      fail(OpOffset, "special opcode with a line range of 0");
      break;
    }
    // One byte encodes both steps. With base 13, line base -5 and range 14, opcode 75 becomes 62,
    // which gives 62 / 14 = 4 operations and a line change of -5 + 62 % 14 = 1.
    const uint8_t Adjusted = Opcode - Prologue.OpcodeBase;
    advanceAddress(Adjusted / Prologue.LineRange);
    const int LineDelta = Prologue.LineBase + Adjusted % Prologue.LineRange;
    State.Line += static_cast<uint32_t>(LineDelta);
    In.Value = State.Address;
    In.Delta = LineDelta;
    appendRow();
    resetAfterRow();
    keep();
  }

  // LastSequenceEnd starts at the first opcode, so an empty program passes. After a failure this
  // report is left out, as decoding stopped early and the error already says why.
  if (!Failure.getPayload() && LastSequenceEnd != End)
    RecoverableErrorHandler(tableError(
        TableOffset, "last sequence is not terminated by DW_LNE_end_sequence before " +
                         hexNumber(End)));
  return Failure;
}

namespace {

/// One opcode of a verbose listing: "    <offset>: <opcode> <operands>", the
/// row it appended, if any.
void dumpInstruction(raw_ostream &OS, const DWARFDebugLine::Instruction &In,
                     uint8_t OpcodeBase, const std::vector<DWARFDebugLine::Row> &Rows) {
  using Problem = DWARFDebugLine::Instruction::Problem;
  OS << "    " << format("0x%8.8" PRIx64, In.Offset) << ": ";
  const bool RanOut = In.Issue == Problem::OperandsRunOut;
  if (In.Opcode == 0) {
    // In these three cases no sub-opcode was read, so there is no name to print and the entry ends
    // here.
    switch (In.Issue) {
    case Problem::BadLength:
      OS << "extended opcode, bad length\n";
      return;
    case Problem::LengthPastEnd:
      OS << "extended opcode, length " << hexNumber(In.Length) << " past the table end\n";
      return;
    case Problem::ZeroLength:
      OS << "extended opcode of length 0\n";
      return;
    default:
      break;
    }
    OS << LNExtendedString(In.SubOpcode);
    switch (In.SubOpcode) {
    case DW_LNE_end_sequence:
      OS << "\n";
      break;
    case DW_LNE_set_address:
      if (In.Issue == Problem::BadOperandSize)
        OS << " (unsupported operand size " << In.Length << ")\n";
      else
        OS << " " << format("0x%16.16" PRIx64, In.Value) << "\n";
      break;
    case DW_LNE_define_file:
      OS << " ";
      writeQuoted(OS, In.Name);
      OS << " dir " << In.Value << "\n";
      break;
    case DW_LNE_set_discriminator:
      OS << " " << In.Value << "\n";
      break;
    default:
      OS << " (" << In.Length << " operand bytes skipped)\n";
      break;
    }
  } else if (In.Opcode < OpcodeBase) {
    OS << LNStandardString(In.Opcode);
    // Unknown opcodes are sent to case 0, a value no opcode in this branch can have, so the
    // listing shows the number of skipped operands instead of a decoded value.
    switch (In.Unknown ? 0 : In.Opcode) {
    case 0:
      OS << " (" << In.Length << " operands skipped)\n";
      break;
    case DW_LNS_advance_pc:
    case DW_LNS_fixed_advance_pc:
    case DW_LNS_set_file:
    case DW_LNS_set_column:
    case DW_LNS_set_isa:
      OS << " " << In.Value << "\n";
      break;
    case DW_LNS_advance_line:
      OS << " " << static_cast<long long>(In.Delta) << "\n";
      break;
    case DW_LNS_const_add_pc:
      if (In.Issue == Problem::ZeroLineRange)
        OS << "\n";
      else
        OS << " " << format("0x%16.16" PRIx64, In.Value) << "\n";
      break;
    default:
      OS << "\n";
      break;
    }
  } else if (In.Issue == Problem::ZeroLineRange) {
    // Decoding stopped before any advance was computed, so the opcode number is all there is to
    // show.
    OS << "special opcode " << unsigned(In.Opcode) << "\n";
  } else {
    OS << "special opcode " << unsigned(In.Opcode) << ": address "
       << format("0x%16.16" PRIx64, In.Value) << ", line " << In.Delta << "\n";
  }
  if (RanOut)
    OS << " (operands run out)\n";
  if (In.Row) {
    OS << "                ";
    Rows[*In.Row].dump(OS, 0);
  }
}

} // namespace

// Program matters in verbose mode only. It has to come from the parse that filled this table,
// since its instructions refer to Rows by index.
void DWARFDebugLine::LineTable::dump(raw_ostream &OS, bool Verbose,
                                     const std::vector<Instruction> &Program) const {
  Prologue.dump(OS, Verbose);
  if (Verbose) {
    OS << "  Program:\n";
    for (const Instruction &In : Program)
      dumpInstruction(OS, In, Prologue.OpcodeBase, Rows);
  }
  OS.indent(2) << "Rows:\n";
  Row::dumpTableHeader(OS, 4);
  for (const Row &R : Rows)
    R.dump(OS, 4);
  OS << "\n";
}

DWARFDebugLine::SectionParser::SectionParser(DWARFDataExtractor &Data, const DWARFContext &C,
                                             DWARFContext::unit_range Units)
    : Data(Data), Context(C) {
  // Maps a table's offset to the unit that refers to it; emplace() keeps the first if several
  // share a table. That unit supplies the address size for versions before 5.
  for (const std::unique_ptr<DWARFUnit> &U : Units)
    if (std::optional<uint64_t> Stmt = U->getStmtListOffset())
      LineToUnit.emplace(*Stmt, U.get());
  // An empty section is finished from the start.
  Done = !Data.isValidOffset(Offset);
}

const DWARFUnit *DWARFDebugLine::SectionParser::unitFor(uint64_t TableOffset) const {
  auto It = LineToUnit.find(TableOffset);
  return It == LineToUnit.end() ? nullptr : It->second;
}

void DWARFDebugLine::SectionParser::moveToNextTable(
    uint64_t OldOffset, const Prologue &P, function_ref<void(Error)> UnrecoverableErrorHandler) {
  Offset = P.getEndOffset();
  // A table that did not move the offset forward would be read forever.
  if (Offset <= OldOffset) {
    UnrecoverableErrorHandler(tableError(OldOffset, "the next table does not follow this one"));
    Done = true;
    return;
  }
  if (!Data.isValidOffset(Offset))
    Done = true;
}

// Parses the table at Offset and moves on to the next; once Done is set it returns an empty table.
// A fatal error sets Done, because the start of the next table cannot be derived from an unusable
// length.
DWARFDebugLine::LineTable DWARFDebugLine::SectionParser::parseNext(
    function_ref<void(Error)> RecoverableErrorHandler,
    function_ref<void(Error)> UnrecoverableErrorHandler, raw_ostream *OS, bool Verbose) {
  LineTable LT;
  if (Done)
    return LT;
  const uint64_t Old = Offset;
  uint64_t Pos = Offset;
  bool Fatal = false, HeaderRead = false;
  std::vector<Instruction> Program;
  Error E = LT.parse(Data, &Pos, Context, unitFor(Old), RecoverableErrorHandler, &Fatal,
                     OS && Verbose ? &Program : nullptr, &HeaderRead);
  // Prints even if the program failed, with the rows decoded up to then, and does so before that
  // failure is reported.
  if (OS && HeaderRead)
    LT.dump(*OS, Verbose, Program);
  if (E) {
    if (Fatal)
      UnrecoverableErrorHandler(std::move(E));
    else
      RecoverableErrorHandler(std::move(E));
  }
  if (Fatal) {
    Done = true;
    return LT;
  }
  moveToNextTable(Old, LT.Prologue, UnrecoverableErrorHandler);
  return LT;
}

// Passes over one table by its unit length alone. Version, header and program go unread, so faults
// in them are not reported.
void DWARFDebugLine::SectionParser::skip(function_ref<void(Error)> RecoverableErrorHandler,
                                         function_ref<void(Error)> UnrecoverableErrorHandler) {
  (void)RecoverableErrorHandler;
  if (Done)
    return;
  const uint64_t Old = Offset;
  uint64_t Pos = Offset;
  Error Err = Error::success();
  auto [Length, Format] = Data.getInitialLength(&Pos, &Err);
  if (Err) {
    UnrecoverableErrorHandler(
        tableError(Old, "cannot read the unit length: " + toString(std::move(Err))));
    Done = true;
    return;
  }
  (void)Format;
  // Checking the length against the bytes left keeps Pos + Length below from wrapping or passing
  // the section's end.
  if (Length > Data.size() - Pos) {
    UnrecoverableErrorHandler(tableError(Old, "unit length " + hexNumber(Length) +
                                                  " runs past the end of the section (size " +
                                                  hexNumber(Data.size()) + ")"));
    Done = true;
    return;
  }
  Offset = Pos + Length;
  if (!Data.isValidOffset(Offset))
    Done = true;
}

} // namespace vorn::dwarf
