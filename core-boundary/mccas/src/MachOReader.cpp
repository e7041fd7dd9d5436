/*
 * Parses a 64-bit little-endian Mach-O object file and rejects it when its sizes, offsets or
 * indexes do not fit together. Parser::run checks the header, then walks the load commands once
 * and passes segments and symbol tables to their own methods. These register the parts of the file
 * they point to through addRange, which checks the bounds before data is read from there. Symbols
 * and relocations are checked after the walk, because they can refer to sections or symbols of a
 * later command. At the end the ranges are sorted and compared, so no two parts of an accepted
 * file share a byte.
 */
#include "MachOReader.h"
#include "vorn/support/Hex.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vorn::mccasformats::v1::macho {

namespace {

// Reads a little-endian number byte by byte, so neither alignment nor the host's byte order
// matters. There is no bounds check: the caller must know that Off + 4 is within B. The cast to
// uint8_t keeps bytes above 0x7f from being sign-extended.
uint32_t read32(std::string_view B, uint64_t Off) {
  uint32_t V = 0;
  for (int I = 3; I >= 0; --I)
    V = (V << 8) | static_cast<uint8_t>(B[Off + I]);
  return V;
}

uint64_t read64(std::string_view B, uint64_t Off) {
  return read32(B, Off) | (static_cast<uint64_t>(read32(B, Off + 4)) << 32);
}

std::string fixedName(std::string_view B, uint64_t Off) {
  std::string_view Raw = B.substr(Off, 16);
  // A name that fills all 16 bytes has no NUL. find then returns npos and min falls back to the
  // full length.
  return std::string(Raw.substr(0, std::min(Raw.find('\0'), Raw.size())));
}

std::string commandName(uint32_t Cmd) {
  // The names go into error messages only, so a missing one just prints as a number.
  switch (Cmd) {
  case LC_SYMTAB: return "LC_SYMTAB";
  case LC_DYSYMTAB: return "LC_DYSYMTAB";
  case LC_SEGMENT_64: return "LC_SEGMENT_64";
  case LC_BUILD_VERSION: return "LC_BUILD_VERSION";
  case 0x1: return "LC_SEGMENT";
  case 0x24: return "LC_VERSION_MIN_MACOSX";
  case 0x29: return "LC_DATA_IN_CODE";
  case 0x2d: return "LC_LINKER_OPTION";
  case 0x2e: return "LC_LINKER_OPTIMIZATION_HINT";
  default: return "cmd " + hexNumber(Cmd);
  }
}

/// Load commands whose body is (dataoff, datasize) of a blob in the file.
bool isLinkeditDataCommand(uint32_t Cmd) {
  // Keep this list equal to isLinkeditData in the codec. A command listed only there would miss
  // the check in run for at least 16 bytes, and splitLoadCommands could then give up on the file.
  switch (Cmd) {
  case 0x1d: // code signature
  case 0x1e: // segment split info
  case 0x26: // function starts
  case 0x29: // data in code
  case 0x2b: // code signing requirements
  case 0x2e: // linker optimization hints
  case 0x80000033: // exports trie
  case 0x80000034: // chained fixups
  case 0x36: // atom info
    return true;
  default:
    return false;
  }
}

// Holds the state of one parse. B and Name are views, so the caller's buffers must outlive the
// parser. F fills up as commands are read and is moved out at the end, so run is good for one
// call.
class Parser {
public:
  Parser(std::string_view Bytes, std::string_view Name) : B(Bytes), Name(Name) {}

  Expected<File> run();

private:
  Error fail(const std::string &Msg) {
    return createObjectFileError(std::string(Name) + ": " + Msg);
  }
  Error addRange(uint64_t Begin, uint64_t Size, FileRange R);
  std::string describe(const FileRange &R) const;
  Error parseSegment(uint32_t CmdIndex, uint64_t Off, uint32_t CmdSize);
  Error parseSymtab(uint32_t CmdIndex, uint64_t Off, uint32_t CmdSize);
  Error parseDysymtab(uint32_t CmdIndex, uint64_t Off, uint32_t CmdSize);
  Error checkSymbols();
  Error checkRelocations();

  std::string_view B;
  std::string_view Name;
  File F;
  // File offset of the LC_DYSYMTAB command, kept so that checkSymbols can read the symbol groups
  // again once the symbols are known. Being set also marks the command as seen.
  std::optional<uint64_t> DysymtabOff;
  uint32_t DysymtabIndex = 0;
};

std::string Parser::describe(const FileRange &R) const {
  // Index is a section index for section contents and relocations, and a load command index for
  // the other kinds. A section must therefore be in F.Sections before a range of it is described.
  std::string Cmd = "load command " + std::to_string(R.Kind == FileRange::SectionContents ||
                                                              R.Kind == FileRange::Relocations
                                                          ? F.Sections[R.Index].LoadCommandIndex
                                                          : R.Index);
  switch (R.Kind) {
  case FileRange::LoadCommand:
    return Cmd + " (" + commandName(R.Cmd) + ") at offset " + hexNumber(R.CmdOffset);
  case FileRange::SectionContents:
    return "contents of section " + F.Sections[R.Index].getName() + " (" + Cmd + ")";
  case FileRange::Relocations:
    return std::to_string(F.Sections[R.Index].NReloc) + " relocations of section " +
           F.Sections[R.Index].getName() + " (" + Cmd + ")";
  case FileRange::SymbolEntries:
    return std::to_string((R.End - R.Begin) / NListSize) + " symbols of " + Cmd + " (LC_SYMTAB)";
  case FileRange::StringTable:
    return "string table of " + Cmd + " (LC_SYMTAB)";
  case FileRange::Other:
    // What is set for the tables of LC_DYSYMTAB. Other data blobs are named by their command.
    if (R.What)
      return std::string(R.What) + " of " + Cmd + " (LC_DYSYMTAB)";
    return "data of " + Cmd + " (" + commandName(R.Cmd) + ") at offset " + hexNumber(R.CmdOffset);
  }
  return Cmd;
}

Error Parser::addRange(uint64_t Begin, uint64_t Size, FileRange R) {
  // An empty part takes no room in the file, so its offset is ignored, even one past the end. It
  // also never reaches the overlap check.
  if (Size == 0)
    return Error::success();
  R.Begin = Begin;
  R.End = Begin + Size;
  uint64_t CmdsEnd = HeaderSize + static_cast<uint64_t>(F.SizeOfCmds);
  // Written without Begin + Size, which can wrap. In a file of 0x200 bytes, Begin 0x100 with Size
  // 2^64 - 1 would add up to 0xff and look fine, but Size is more than the 0x100 bytes left.
  if (Begin > B.size() || Size > B.size() - Begin) {
    R.End = Begin + Size;
    return fail(describe(R) + " (file range " + hexNumber(Begin) + "-" + hexNumber(Begin + Size) +
                ") extends past the end of the file (size " + hexNumber(B.size()) + ")");
  }
  // Load commands are exempt because they lie in this area. Testing Begin is enough for the rest:
  // a part that touches the area has to begin before its end.
  if (R.Kind != FileRange::LoadCommand && Begin < CmdsEnd)
    return fail(describe(R) + " (file range " + hexNumber(Begin) + "-" + hexNumber(Begin + Size) +
                ") overlaps the header and load commands (which end at " + hexNumber(CmdsEnd) + ")");
  F.Ranges.push_back(R);
  return Error::success();
}

Error Parser::parseSegment(uint32_t CmdIndex, uint64_t Off, uint32_t CmdSize) {
  std::string Where = "load command " + std::to_string(CmdIndex) + " (LC_SEGMENT_64)";
  // This must come before the read of the section count at offset 64.
  if (CmdSize < SegmentCommandSize)
    return fail(Where + ": cmdsize " + std::to_string(CmdSize) + " is smaller than " +
                std::to_string(SegmentCommandSize));
  uint32_t NSects = read32(B, Off + 64);
  // Computed in 64 bits: with 80-byte headers, 858993460 sections would come out as just 64 bytes
  // in 32 bits and pass the test.
  uint64_t Need = SegmentCommandSize + static_cast<uint64_t>(NSects) * SectionHeaderSize;
  if (Need > CmdSize)
    return fail(Where + ": " + std::to_string(NSects) + " sections need " + std::to_string(Need) +
                " bytes but cmdsize is " + std::to_string(CmdSize));
  for (uint32_t I = 0; I < NSects; ++I) {
    uint64_t S = Off + SegmentCommandSize + static_cast<uint64_t>(I) * SectionHeaderSize;
    Section Sec;
    Sec.SectName = fixedName(B, S);
    Sec.SegName = fixedName(B, S + 16);
    Sec.Addr = read64(B, S + 32);
    Sec.Size = read64(B, S + 40);
    Sec.Offset = read32(B, S + 48);
    Sec.Align = read32(B, S + 52);
    Sec.RelOff = read32(B, S + 56);
    Sec.NReloc = read32(B, S + 60);
    Sec.Flags = read32(B, S + 64);
    Sec.LoadCommandIndex = CmdIndex;
    uint32_t Index = static_cast<uint32_t>(F.Sections.size());
    bool ZeroFill = Sec.isZeroFill();
    // Copied out because Sec is moved from below, before the ranges are added.
    uint64_t Offset = Sec.Offset, Size = Sec.Size, RelOff = Sec.RelOff;
    uint64_t RelSize = static_cast<uint64_t>(Sec.NReloc) * RelocationSize;
    // The section goes in first, since addRange may have to describe it in an error and looks it
    // up by R.Index.
    F.Sections.push_back(std::move(Sec));
    FileRange R;
    R.Index = Index;
    // A zero-fill section has no bytes in the file, so its offset and size are not checked against
    // it.
    if (!ZeroFill) {
      R.Kind = FileRange::SectionContents;
      if (Error E = addRange(Offset, Size, R))
        return E;
    }
    R.Kind = FileRange::Relocations;
    if (Error E = addRange(RelOff, RelSize, R))
      return E;
  }
  // A symbol names its section in one byte, counting from 1. The limit covers the sections of all
  // segments read so far.
  if (F.Sections.size() > 255)
    return fail(Where + ": more than 255 sections in the file");
  return Error::success();
}

Error Parser::parseSymtab(uint32_t CmdIndex, uint64_t Off, uint32_t CmdSize) {
  std::string Where = "load command " + std::to_string(CmdIndex) + " (LC_SYMTAB)";
  if (CmdSize < 24)
    return fail(Where + ": cmdsize " + std::to_string(CmdSize) + " is smaller than 24");
  // SymOff is set by the first symbol table command, even one with no symbols, so it shows that a
  // command was seen.
  if (F.SymOff)
    return fail(Where + ": second symbol table command");
  uint32_t SymOff = read32(B, Off + 8), NSyms = read32(B, Off + 12);
  uint32_t StrOff = read32(B, Off + 16), StrSize = read32(B, Off + 20);
  FileRange R;
  R.Index = CmdIndex;
  R.Kind = FileRange::SymbolEntries;
  // Both ranges must pass before Symbols is resized below. A false count then fails here, because
  // the entries would not fit in the file, and does not cause a huge allocation.
  if (Error E = addRange(SymOff, static_cast<uint64_t>(NSyms) * NListSize, R))
    return E;
  R.Kind = FileRange::StringTable;
  if (Error E = addRange(StrOff, StrSize, R))
    return E;
  F.SymOff = SymOff;
  F.StrOff = StrOff;
  F.StrSize = StrSize;
  F.Symbols.resize(NSyms);
  for (uint32_t I = 0; I < NSyms; ++I) {
    uint64_t S = SymOff + static_cast<uint64_t>(I) * NListSize;
    Symbol &Sym = F.Symbols[I];
    Sym.StrX = read32(B, S);
    Sym.Type = static_cast<uint8_t>(B[S + 4]);
    Sym.Sect = static_cast<uint8_t>(B[S + 5]);
    // The low byte comes first. Each byte is made unsigned before the shift so that its sign bit
    // does not spread.
    Sym.Desc = static_cast<uint16_t>(static_cast<uint8_t>(B[S + 6]) |
                                     (static_cast<uint8_t>(B[S + 7]) << 8));
    Sym.Value = read64(B, S + 8);
  }
  return Error::success();
}

Error Parser::parseDysymtab(uint32_t CmdIndex, uint64_t Off, uint32_t CmdSize) {
  std::string Where = "load command " + std::to_string(CmdIndex) + " (LC_DYSYMTAB)";
  if (CmdSize < 80)
    return fail(Where + ": cmdsize " + std::to_string(CmdSize) + " is smaller than 80");
  if (DysymtabOff)
    return fail(Where + ": second dynamic symbol table command");
  // The symbol groups are not checked yet, because the LC_SYMTAB command may come later.
  DysymtabOff = Off;
  DysymtabIndex = CmdIndex;
  struct Table {
    uint32_t OffField, CountField, EntrySize;
    const char *What;
  };
  // Each row gives the places of a table's offset and count within the command, the size of one
  // entry and the name used in errors.
  static const Table Tables[] = {{32, 36, 8, "table of contents"},
                                 {40, 44, 56, "module table"},
                                 {48, 52, 4, "external reference table"},
                                 {56, 60, 4, "indirect symbol table"},
                                 {64, 68, 8, "external relocations"},
                                 {72, 76, 8, "local relocations"}};
  for (const Table &T : Tables) {
    uint32_t TOff = read32(B, Off + T.OffField), Count = read32(B, Off + T.CountField);
    FileRange R;
    R.Index = CmdIndex;
    R.What = T.What;
    // The product is taken in 64 bits, so a large count cannot wrap to a small size.
    if (Error E = addRange(TOff, static_cast<uint64_t>(Count) * T.EntrySize, R))
      return E;
  }
  return Error::success();
}

Error Parser::checkSymbols() {
  for (size_t I = 0; I < F.Symbols.size(); ++I) {
    const Symbol &S = F.Symbols[I];
    // StrSize is set together with SymOff, and run calls this method only when SymOff is set.
    // Offset 0 stands for no name and is accepted even with an empty string table.
    if (S.StrX != 0 && S.StrX >= *F.StrSize)
      return fail("symbol " + std::to_string(I) + ": name offset " + hexNumber(S.StrX) +
                  " is past the end of the string table (size " + hexNumber(*F.StrSize) + ")");
    // Section is checked only for symbols defined in one. Debugging entries and other types may
    // hold any number there.
    if (!(S.Type & N_STAB) && (S.Type & N_TYPE) == N_SECT &&
        (S.Sect == 0 || S.Sect > F.Sections.size()))
      return fail("symbol " + std::to_string(I) + ": section number " + std::to_string(S.Sect) +
                  " does not name one of the " + std::to_string(F.Sections.size()) +
                  " sections");
  }
  if (DysymtabOff) {
    std::string Where = "load command " + std::to_string(DysymtabIndex) + " (LC_DYSYMTAB)";
    static const char *Groups[] = {"local", "external", "undefined"};
    for (int G = 0; G < 3; ++G) {
      // The pairs of first index and count lie at 8 and 12, 16 and 20, and 24 and 28. Both are
      // 32-bit values held in 64 bits, so their sum below cannot wrap.
      uint64_t First = read32(B, *DysymtabOff + 8 + 8 * G);
      uint64_t Count = read32(B, *DysymtabOff + 12 + 8 * G);
      if (First + Count > F.Symbols.size())
        return fail(Where + ": " + Groups[G] + " symbols " + std::to_string(First) + "+" +
                    std::to_string(Count) + " exceed the " + std::to_string(F.Symbols.size()) +
                    " symbols of the symbol table");
    }
  }
  return Error::success();
}

Error Parser::checkRelocations() {
  for (const Section &S : F.Sections) {
    for (uint32_t I = 0; I < S.NReloc; ++I) {
      // parseSegment has already checked that the whole table lies within the file, so these reads
      // stay in bounds.
      uint64_t R = S.RelOff + static_cast<uint64_t>(I) * RelocationSize;
      uint32_t Address = read32(B, R), Info = read32(B, R + 4);
      // Named only when something is wrong: this runs for every entry.
      auto Where = [&] {
        return "relocation " + std::to_string(I) + " of section " + S.getName();
      };
      // Tested before the size, since the flag bit would otherwise read as a very large address
      // and give a misleading error.
      if (Address & 0x80000000)
        return fail(Where() + ": scattered relocations do not exist for this CPU");
      // The address must lie strictly inside, so an empty section cannot have relocations.
      if (Address >= S.Size)
        return fail(Where() + ": address " + hexNumber(Address) + " is outside the section (size " +
                    hexNumber(S.Size) + ")");
      uint32_t SymbolNum = Info & 0xffffff;
      bool Extern = (Info >> 27) & 1;
      // An arm64 addend relocation carries its addend where the symbol goes.
      if (F.CpuType == CPU_TYPE_ARM64 && (Info >> 28) == ARM64_RELOC_ADDEND)
        continue;
      // Without a symbol table F.Symbols is empty, and every extern entry that gets here is
      // rejected.
      if (Extern && SymbolNum >= F.Symbols.size())
        return fail(Where() + ": symbol " + std::to_string(SymbolNum) + " is past the " +
                    std::to_string(F.Symbols.size()) + " symbols of the symbol table");
      // Section numbers count from 1, but 0 passes too. Code that turns the number into an index
      // has to deal with 0 itself.
      if (!Extern && SymbolNum > F.Sections.size())
        return fail(Where() + ": section number " + std::to_string(SymbolNum) +
                    " does not name one of the " + std::to_string(F.Sections.size()) +
                    " sections");
    }
  }
  return Error::success();
}

Expected<File> Parser::run() {
  F.Bytes = B;
  // The magic is looked at before the header size, so that a short file of another format gets the
  // more helpful message. Fewer than 4 bytes fall through to the size error.
  if (B.size() >= 4) {
    uint32_t Magic = read32(B, 0);
    // Both byte orders are listed because read32 always reads little-endian: a file starting with
    // the bytes ca fe ba be gives 0xbebafeca.
    if (Magic == 0xbebafeca || Magic == 0xcafebabe || Magic == 0xbfbafeca || Magic == 0xcafebabf)
      return fail("universal (fat) files are not supported; give one architecture's object");
    if (Magic == 0xfeedface)
      return fail("32-bit Mach-O files are not supported");
    if (Magic == 0xcefaedfe || Magic == 0xcffaedfe)
      return fail("big-endian Mach-O files are not supported");
    if (Magic != MH_MAGIC_64)
      return fail("not a Mach-O file (magic " + hexNumber(Magic) + " at offset 0)");
  }
  if (B.size() < HeaderSize)
    return fail("file of " + std::to_string(B.size()) +
                " bytes is too small for a 64-bit Mach-O header (32 bytes)");
  F.CpuType = read32(B, 4);
  if (F.CpuType != CPU_TYPE_X86_64 && F.CpuType != CPU_TYPE_ARM64)
    return fail("unsupported CPU type " + hexNumber(F.CpuType) + " at offset 0x4 (x86_64 or arm64 only)");
  uint32_t FileType = read32(B, 12);
  if (FileType != MH_OBJECT)
    return fail("file type " + std::to_string(FileType) +
                " at offset 0xc is not a relocatable object (MH_OBJECT)");
  F.NCmds = read32(B, 16);
  F.SizeOfCmds = read32(B, 20);
  uint64_t CmdsEnd = HeaderSize + static_cast<uint64_t>(F.SizeOfCmds);
  if (CmdsEnd > B.size())
    return fail("load commands (sizeofcmds " + std::to_string(F.SizeOfCmds) +
                " at offset 0x20) extend past the end of the file (size " + hexNumber(B.size()) + ")");
  // Each command takes at least 8 bytes, so this bounds the count by the size of the file before
  // the loop starts.
  if (static_cast<uint64_t>(F.NCmds) * 8 > F.SizeOfCmds)
    return fail(std::to_string(F.NCmds) + " load commands do not fit in sizeofcmds " +
                std::to_string(F.SizeOfCmds));

  uint64_t Off = HeaderSize;
  for (uint32_t I = 0; I < F.NCmds; ++I) {
    // The command number and size take 8 bytes, which must be there before they are read. Off
    // never passes CmdsEnd, which is itself within the file.
    if (Off + 8 > CmdsEnd)
      return fail("load command " + std::to_string(I) + " at offset " + hexNumber(Off) +
                  " starts past the end of the load commands at " + hexNumber(CmdsEnd));
    uint32_t Cmd = read32(B, Off), CmdSize = read32(B, Off + 4);
    std::string Where = "load command " + std::to_string(I) + " (" + commandName(Cmd) +
                        ") at offset " + hexNumber(Off);
    // The minimum of 8 also guarantees that the loop moves forward: a size of 0 would read the
    // same command again.
    if (CmdSize < 8 || CmdSize % 8 != 0)
      return fail(Where + ": cmdsize " + std::to_string(CmdSize) +
                  " is not a positive multiple of 8");
    if (Off + CmdSize > CmdsEnd)
      return fail(Where + ": cmdsize " + std::to_string(CmdSize) +
                  " runs past the end of the load commands at " + hexNumber(CmdsEnd));
    FileRange Range;
    Range.Index = I;
    Range.Cmd = Cmd;
    Range.CmdOffset = Off;
    Range.Kind = FileRange::LoadCommand;
    // Recorded for every command, known or not, because splitLoadCommands takes its commands from
    // these ranges.
    if (Error E = addRange(Off, CmdSize, Range))
      return E;
    Error E = Error::success();
    if (Cmd == 0x1)
      return fail(Where + ": 32-bit segment command in a 64-bit file");
    if (Cmd == LC_SEGMENT_64)
      E = parseSegment(I, Off, CmdSize);
    else if (Cmd == LC_SYMTAB)
      E = parseSymtab(I, Off, CmdSize);
    else if (Cmd == LC_DYSYMTAB)
      E = parseDysymtab(I, Off, CmdSize);
    else if (isLinkeditDataCommand(Cmd)) {
      // The data's offset and size are the words at 8 and 12, so the command must reach to 16.
      if (CmdSize < 16)
        return fail(Where + ": cmdsize " + std::to_string(CmdSize) + " is smaller than 16");
      // Range keeps the command's number and offset for error messages, while addRange sets a new
      // start and end on its own copy.
      Range.Kind = FileRange::Other;
      E = addRange(read32(B, Off + 8), read32(B, Off + 12), Range);
    } else if (Cmd == LC_BUILD_VERSION && CmdSize >= 24 && read32(B, Off + 8) == 1) {
      // Kept packed, with the major version above bit 16 and a byte each for the other two parts.
      // getTriple takes it apart.
      F.MinOS = read32(B, Off + 12);
    }
    if (E)
      return E;
    Off += CmdSize;
  }
  // The commands must fill sizeofcmds exactly, or bytes behind the last one would belong to no
  // range.
  if (Off != CmdsEnd)
    return fail("load commands end at " + hexNumber(Off) + " but sizeofcmds says " + hexNumber(CmdsEnd));
  if (F.SymOff) {
    if (Error E = checkSymbols())
      return E;
  }
  // Runs with or without a symbol table, since relocations can also refer to sections.
  if (Error E = checkRelocations())
    return E;

  // Sorting by start makes comparing neighbours enough to find an overlap. It also puts the load
  // commands in file order, which splitLoadCommands relies on.
  std::sort(F.Ranges.begin(), F.Ranges.end(), [](const FileRange &A, const FileRange &R) {
    return A.Begin < R.Begin || (A.Begin == R.Begin && A.End < R.End);
  });
  for (size_t I = 1; I < F.Ranges.size(); ++I) {
    const FileRange &P = F.Ranges[I - 1], &C = F.Ranges[I];
    // Ranges may touch: one that starts exactly where the previous one ends is accepted.
    if (C.Begin < P.End)
      return fail(describe(C) + " (file range " + hexNumber(C.Begin) + "-" + hexNumber(C.End) +
                  ") overlaps " + describe(P) + " (" + hexNumber(P.Begin) + "-" + hexNumber(P.End) + ")");
  }
  // F is a member, so it would be copied without the explicit move.
  return std::move(F);
}

} // namespace

std::string File::getTriple() const {
  // The parser accepts just these two CPU types, so anything but arm64 is x86_64.
  std::string T = CpuType == CPU_TYPE_ARM64 ? "arm64" : "x86_64";
  T += "-apple-macosx";
  // A version of 0x000d0102 becomes 13.1.2. Without one the triple ends in macosx.
  if (MinOS)
    T += std::to_string(*MinOS >> 16) + "." + std::to_string((*MinOS >> 8) & 0xff) + "." +
         std::to_string(*MinOS & 0xff);
  return T;
}

Expected<File> parseFile(std::string_view Bytes, std::string_view Name) {
  // Name is used only as the prefix of error messages.
  return Parser(Bytes, Name).run();
}

} // namespace vorn::mccasformats::v1::macho
