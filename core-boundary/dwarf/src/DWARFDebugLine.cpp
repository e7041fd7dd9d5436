#include "vorn/dwarf/DWARFDebugLine.h"

#include "vorn/dwarf/DWARFUnit.h"
#include "vorn/support/Format.h"
#include "vorn/support/raw_ostream.h"

#include "Hex.h"

#include <cinttypes>

namespace vorn::dwarf {

namespace {

/// Operand counts the standard gives its opcodes; a header that disagrees
/// makes the opcode unknown (its operands are then skipped as ULEB128s).
constexpr uint8_t StandardLengths[] = {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1};

Error tableError(uint64_t TableOffset, const std::string &What) {
  return createStringError(std::errc::illegal_byte_sequence, "line table at offset %s: %s",
                           hexString(TableOffset).c_str(), What.c_str());
}

void writeQuoted(raw_ostream &OS, std::string_view S) {
  OS << '"';
  OS.write_escaped(S);
  OS << '"';
}

} // namespace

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

uint64_t DWARFDebugLine::Prologue::getProgramOffset() const {
  return Offset + sizeofTotalLength() + 2 + (getVersion() >= 5 ? 2 : 0) +
         FormParams.getDwarfOffsetByteSize() + PrologueLength;
}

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
    if (Form > 0xffff || !isKnownForm(static_cast<dwarf::Form>(Form)) ||
        Form == DW_FORM_implicit_const)
      return createStringError(std::errc::illegal_byte_sequence,
                               "%s format at offset %s: unsupported form 0x%" PRIx64, What,
                               hexString(At).c_str(), Form);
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
  if (Length > Data.size() || Length > Data.size() - Pos)
    return unrecoverable(tableError(
        Offset, "unit length " + hexString(Length) + " runs past the end of the section (size " +
                    hexString(Data.size()) + ")"));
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
    FormParams.AddrSize = U ? U->getAddressByteSize() : Data.getAddressSize();
  }
  PrologueLength = Table.getUnsigned(&Pos, FormParams.getDwarfOffsetByteSize(), &Err);
  if (Err)
    return truncated("header length");
  if (PrologueLength > End - Pos)
    return tableError(Offset, "header length " + hexString(PrologueLength) +
                                  " runs past the end of the table at " + hexString(End));
  const uint64_t HeaderEnd = Pos + PrologueLength;
  // Header fields must lie within the header, not merely within the table.
  const DWARFDataExtractor Header = Data.getTruncated(HeaderEnd);

  MinInstLength = Header.getU8(&Pos, &Err);
  MaxOpsPerInst = getVersion() >= 4 ? Header.getU8(&Pos, &Err) : 1;
  DefaultIsStmt = Header.getU8(&Pos, &Err);
  LineBase = static_cast<int8_t>(Header.getU8(&Pos, &Err));
  LineRange = Header.getU8(&Pos, &Err);
  OpcodeBase = Header.getU8(&Pos, &Err);
  if (Err)
    return truncated("fixed fields");
  if (OpcodeBase == 0)
    return tableError(Offset, "opcode base is 0");
  StandardOpcodeLengths.reserve(OpcodeBase - 1);
  for (unsigned I = 1; I < OpcodeBase && !Err; ++I)
    StandardOpcodeLengths.push_back(Header.getU8(&Pos, &Err));
  if (Err)
    return truncated("standard opcode lengths");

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
    auto readEntries = [&](const char *What, const std::vector<EntryFormat> &Fmt,
                           auto &&Store) -> Error {
      uint64_t Count = Header.getULEB128(&Pos, &Err);
      if (Err)
        return truncated(What);
      if (Count == 0)
        return Error::success();
      if (Error E = checkEntryFormat(Fmt, What))
        return tableError(Offset, toString(std::move(E)));
      for (uint64_t I = 0; I < Count; ++I) {
        FileNameEntry Entry;
        for (const EntryFormat &F : Fmt) {
          uint64_t At = Pos;
          Expected<DWARFFormValue> V = DWARFFormValue::extract(F.Form, Header, &Pos, ValueParams);
          if (!V)
            return tableError(Offset, std::string(What) + " entry " + std::to_string(I) +
                                          " at offset " + hexString(At) + ": " +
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
    for (const EntryFormat &F : FileEntryFormat) {
      ContentTypes.HasModTime |= F.ContentType == DW_LNCT_timestamp;
      ContentTypes.HasLength |= F.ContentType == DW_LNCT_size;
      ContentTypes.HasMD5 |= F.ContentType == DW_LNCT_MD5;
    }
    if (Error E = readEntries("file name", FileEntryFormat,
                              [&](FileNameEntry &&E) { FileNames.push_back(std::move(E)); }))
      return E;
  }

  if (Pos != HeaderEnd)
    RecoverableErrorHandler(tableError(
        Offset, "header ends at " + hexString(Pos) + " but its length says " +
                    hexString(HeaderEnd) + "; the program is read from " + hexString(HeaderEnd)));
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
  auto name = [&](const DWARFFormValue &V) {
    if (std::optional<std::string_view> S = getString(V))
      writeQuoted(OS, *S);
    else
      OS << "<" << FormEncodingString(V.getForm()) << " " << hexString(V.getRawUValue()) << ">";
    if (Verbose && V.getForm() != DW_FORM_string)
      OS << " (" << FormEncodingString(V.getForm()) << " " << hexString(V.getRawUValue()) << ")";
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
      OS << " mtime " << hexString(F.ModTime);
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

Error DWARFDebugLine::LineTable::parse(const DWARFDataExtractor &Data, uint64_t *OffsetPtr,
                                       const DWARFContext &Ctx, const DWARFUnit *U,
                                       function_ref<void(Error)> RecoverableErrorHandler,
                                       raw_ostream *OS, bool Verbose, bool *Unrecoverable) {
  clear();
  const uint64_t TableOffset = *OffsetPtr;
  bool Fatal = false;
  uint64_t Pos = TableOffset;
  Error HeaderErr = Prologue.parse(Data, &Pos, Ctx, U, RecoverableErrorHandler, &Fatal);
  if (Unrecoverable)
    *Unrecoverable = Fatal;
  if (HeaderErr) {
    if (!Fatal)
      *OffsetPtr = Prologue.getEndOffset();
    return HeaderErr;
  }
  if (OS)
    Prologue.dump(*OS, Verbose);

  const uint64_t End = Prologue.getEndOffset();
  const DWARFDataExtractor Table = Data.getTruncated(End);
  const bool DefaultIsStmt = Prologue.DefaultIsStmt != 0;
  const uint8_t MaxOps = Prologue.MaxOpsPerInst ? Prologue.MaxOpsPerInst : 1;
  Row State(DefaultIsStmt);
  size_t SequenceStart = 0;
  // Where the last complete sequence ended; opcodes after it are unfinished.
  uint64_t LastSequenceEnd = Pos;
  Error Failure = Error::success();
  auto fail = [&](uint64_t At, const std::string &What) {
    Failure = tableError(TableOffset, "opcode at offset " + hexString(At) + ": " + What);
  };

  if (OS && Verbose)
    *OS << "  Program:\n";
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
    Rows.push_back(State);
    if (OS && Verbose) {
      *OS << "                ";
      State.dump(*OS, 0);
    }
  };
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
    if (OS && Verbose)
      *OS << "    " << format("0x%8.8" PRIx64, OpOffset) << ": ";

    if (Opcode == 0) {
      uint64_t Len = Table.getULEB128(&Pos, &Err);
      if (Err) {
        if (OS && Verbose)
          *OS << "extended opcode, bad length\n";
        fail(OpOffset, "extended opcode length: " + toString(std::move(Err)));
        break;
      }
      if (Len > End - Pos) {
        if (OS && Verbose)
          *OS << "extended opcode, length " << hexString(Len) << " past the table end\n";
        fail(OpOffset, "extended opcode length " + hexString(Len) +
                           " runs past the end of the table at " + hexString(End));
        break;
      }
      const uint64_t ExtEnd = Pos + Len;
      if (Len == 0) {
        if (OS && Verbose)
          *OS << "extended opcode of length 0\n";
        RecoverableErrorHandler(tableError(
            TableOffset, "extended opcode at offset " + hexString(OpOffset) + " has length 0"));
        continue;
      }
      const DWARFDataExtractor Ext = Table.getTruncated(ExtEnd);
      uint8_t Sub = Ext.getU8(&Pos, &Err);
      if (OS && Verbose)
        *OS << LNExtendedString(Sub);
      switch (Sub) {
      case DW_LNE_end_sequence:
        if (OS && Verbose)
          *OS << "\n";
        State.EndSequence = true;
        appendRow();
        Sequences.push_back({Rows[SequenceStart].Address, State.Address, SequenceStart,
                             Rows.size()});
        SequenceStart = Rows.size();
        State.reset(DefaultIsStmt);
        LastSequenceEnd = ExtEnd;
        break;
      case DW_LNE_set_address: {
        uint64_t OpSize = Len - 1;
        uint8_t AddrSize = Prologue.getAddressSize();
        if (AddrSize != 0 && OpSize != AddrSize)
          RecoverableErrorHandler(tableError(
              TableOffset, "DW_LNE_set_address at offset " + hexString(OpOffset) +
                               " has a " + std::to_string(OpSize) +
                               "-byte operand, the address size is " + std::to_string(AddrSize)));
        if (OpSize == 0 || OpSize > 8) {
          if (OS && Verbose)
            *OS << " (unsupported operand size " << OpSize << ")\n";
          RecoverableErrorHandler(tableError(
              TableOffset, "DW_LNE_set_address at offset " + hexString(OpOffset) +
                               ": unsupported operand size " + std::to_string(OpSize)));
          Pos = ExtEnd;
          break;
        }
        if (Prologue.FormParams.AddrSize == 0 &&
            (OpSize == 1 || OpSize == 2 || OpSize == 4 || OpSize == 8))
          Prologue.FormParams.AddrSize = static_cast<uint8_t>(OpSize);
        State.Address = Ext.getRelocatedValue(static_cast<uint32_t>(OpSize), &Pos, nullptr, &Err);
        State.OpIndex = 0;
        if (OS && Verbose)
          *OS << " " << format("0x%16.16" PRIx64, State.Address) << "\n";
        break;
      }
      case DW_LNE_define_file: {
        FileNameEntry F;
        F.Name = DWARFFormValue::createFromBytes(DW_FORM_string, Ext.getCStrRef(&Pos, &Err));
        F.DirIdx = Ext.getULEB128(&Pos, &Err);
        F.ModTime = Ext.getULEB128(&Pos, &Err);
        F.Length = Ext.getULEB128(&Pos, &Err);
        if (OS && Verbose) {
          *OS << " ";
          writeQuoted(*OS, F.Name.getBytes());
          *OS << " dir " << F.DirIdx << "\n";
        }
        if (!Err)
          Prologue.FileNames.push_back(F);
        break;
      }
      case DW_LNE_set_discriminator:
        State.Discriminator = static_cast<uint32_t>(Ext.getULEB128(&Pos, &Err));
        if (OS && Verbose)
          *OS << " " << State.Discriminator << "\n";
        break;
      default:
        if (OS && Verbose)
          *OS << " (" << (ExtEnd - Pos) << " operand bytes skipped)\n";
        Pos = ExtEnd;
        break;
      }
      if (Err) {
        if (OS && Verbose)
          *OS << " (operands run out)\n";
        RecoverableErrorHandler(tableError(TableOffset, "extended opcode at offset " +
                                                            hexString(OpOffset) + " (" +
                                                            LNExtendedString(Sub) +
                                                            "): " + toString(std::move(Err))));
        Pos = ExtEnd;
      } else if (Pos != ExtEnd) {
        RecoverableErrorHandler(tableError(
            TableOffset, "extended opcode at offset " + hexString(OpOffset) + " (" +
                             LNExtendedString(Sub) + ") has length " + hexString(Len) +
                             " but its operands end at " + hexString(Pos)));
        Pos = ExtEnd;
      }
      continue;
    }

    if (Opcode < Prologue.OpcodeBase) {
      const uint8_t Declared = Prologue.StandardOpcodeLengths[Opcode - 1];
      const bool Standard = Opcode <= sizeof(StandardLengths) &&
                            StandardLengths[Opcode - 1] == Declared;
      if (OS && Verbose)
        *OS << LNStandardString(Opcode);
      if (!Standard) {
        // An opcode this reader does not know: skip its declared operands.
        for (unsigned I = 0; I < Declared && !Err; ++I)
          Table.getULEB128(&Pos, &Err);
        if (OS && Verbose)
          *OS << " (" << unsigned(Declared) << " operands skipped)\n";
      } else {
        switch (Opcode) {
        case DW_LNS_copy:
          if (OS && Verbose)
            *OS << "\n";
          appendRow();
          resetAfterRow();
          break;
        case DW_LNS_advance_pc: {
          uint64_t Adv = Table.getULEB128(&Pos, &Err);
          if (!Err)
            advanceAddress(Adv);
          if (OS && Verbose)
            *OS << " " << Adv << "\n";
          break;
        }
        case DW_LNS_advance_line: {
          int64_t Delta = Table.getSLEB128(&Pos, &Err);
          if (!Err)
            State.Line += static_cast<uint32_t>(static_cast<uint64_t>(Delta));
          if (OS && Verbose)
            *OS << " " << static_cast<long long>(Delta) << "\n";
          break;
        }
        case DW_LNS_set_file:
          State.File = static_cast<uint16_t>(Table.getULEB128(&Pos, &Err));
          if (OS && Verbose)
            *OS << " " << unsigned(State.File) << "\n";
          break;
        case DW_LNS_set_column:
          State.Column = static_cast<uint16_t>(Table.getULEB128(&Pos, &Err));
          if (OS && Verbose)
            *OS << " " << unsigned(State.Column) << "\n";
          break;
        case DW_LNS_negate_stmt:
          State.IsStmt = !State.IsStmt;
          if (OS && Verbose)
            *OS << "\n";
          break;
        case DW_LNS_set_basic_block:
          State.BasicBlock = true;
          if (OS && Verbose)
            *OS << "\n";
          break;
        case DW_LNS_const_add_pc:
          if (Prologue.LineRange == 0) {
            if (OS && Verbose)
              *OS << "\n";
            fail(OpOffset, "DW_LNS_const_add_pc with a line range of 0");
            break;
          }
          advanceAddress((255 - Prologue.OpcodeBase) / Prologue.LineRange);
          if (OS && Verbose)
            *OS << " " << format("0x%16.16" PRIx64, State.Address) << "\n";
          break;
        case DW_LNS_fixed_advance_pc: {
          uint16_t Adv = Table.getU16(&Pos, &Err);
          if (!Err) {
            State.Address += Adv;
            State.OpIndex = 0;
          }
          if (OS && Verbose)
            *OS << " " << Adv << "\n";
          break;
        }
        case DW_LNS_set_prologue_end:
          State.PrologueEnd = true;
          if (OS && Verbose)
            *OS << "\n";
          break;
        case DW_LNS_set_epilogue_begin:
          State.EpilogueBegin = true;
          if (OS && Verbose)
            *OS << "\n";
          break;
        case DW_LNS_set_isa:
          State.Isa = static_cast<uint8_t>(Table.getULEB128(&Pos, &Err));
          if (OS && Verbose)
            *OS << " " << unsigned(State.Isa) << "\n";
          break;
        }
      }
      if (Err) {
        if (OS && Verbose)
          *OS << " (operands run out)\n";
        fail(OpOffset, LNStandardString(Opcode) + ": " + toString(std::move(Err)));
      }
      continue;
    }

    // A special opcode: advance address and line, then append a row.
    if (Prologue.LineRange == 0) {
      if (OS && Verbose)
        *OS << "special opcode " << unsigned(Opcode) << "\n";
      fail(OpOffset, "special opcode with a line range of 0");
      break;
    }
    const uint8_t Adjusted = Opcode - Prologue.OpcodeBase;
    advanceAddress(Adjusted / Prologue.LineRange);
    const int LineDelta = Prologue.LineBase + Adjusted % Prologue.LineRange;
    State.Line += static_cast<uint32_t>(LineDelta);
    if (OS && Verbose)
      *OS << "special opcode " << unsigned(Opcode) << ": address "
          << format("0x%16.16" PRIx64, State.Address) << ", line " << LineDelta << "\n";
    appendRow();
    resetAfterRow();
  }

  if (!Failure.getPayload() && LastSequenceEnd != End)
    RecoverableErrorHandler(tableError(
        TableOffset, "last sequence is not terminated by DW_LNE_end_sequence before " +
                         hexString(End)));
  if (OS) {
    OS->indent(2) << "Rows:\n";
    Row::dumpTableHeader(*OS, 4);
    for (const Row &R : Rows)
      R.dump(*OS, 4);
    *OS << "\n";
  }
  *OffsetPtr = End;
  return Failure;
}

DWARFDebugLine::SectionParser::SectionParser(DWARFDataExtractor &Data, const DWARFContext &C,
                                             DWARFContext::unit_range Units)
    : Data(Data), Context(C) {
  for (const std::unique_ptr<DWARFUnit> &U : Units)
    if (std::optional<uint64_t> Stmt = U->getStmtListOffset())
      LineToUnit.emplace(*Stmt, U.get());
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

DWARFDebugLine::LineTable DWARFDebugLine::SectionParser::parseNext(
    function_ref<void(Error)> RecoverableErrorHandler,
    function_ref<void(Error)> UnrecoverableErrorHandler, raw_ostream *OS, bool Verbose) {
  LineTable LT;
  if (Done)
    return LT;
  const uint64_t Old = Offset;
  uint64_t Pos = Offset;
  bool Fatal = false;
  Error E = LT.parse(Data, &Pos, Context, unitFor(Old), RecoverableErrorHandler, OS, Verbose,
                     &Fatal);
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
  if (Length > Data.size() - Pos) {
    UnrecoverableErrorHandler(tableError(Old, "unit length " + hexString(Length) +
                                                  " runs past the end of the section (size " +
                                                  hexString(Data.size()) + ")"));
    Done = true;
    return;
  }
  Offset = Pos + Length;
  if (!Data.isValidOffset(Offset))
    Done = true;
}

} // namespace vorn::dwarf
