/*
 * Turns the bytes of a 64-bit ELF relocatable object into a File of section headers, symbols and
 * sorted byte ranges, or an error naming the place that is wrong. parseFile settles the format,
 * then a one-shot Parser fills its File step by step, and the first failing step ends the parse.
 * Each step relies on bounds and links that the earlier ones proved, so their order matters.
 * Nothing is copied out of the input: names and contents are views into it, so the input must
 * outlive the File.
 */
#include "ElfReader.h"

#include "Coding.h"
#include "ObjectFileFormat.h"
#include "vorn/support/Hex.h"

#include <algorithm>
#include <cstdio>

namespace vorn::mccasformats::v1::elf {

namespace {

std::string hex(uint64_t V) { return hexNumber(V); }

std::string machineName(uint16_t M) {
  switch (M) {
  case 3: return "i386";
  case 8: return "MIPS";
  case 20: return "PowerPC";
  case 21: return "PowerPC64";
  case 22: return "S/390";
  case 40: return "ARM";
  case 43: return "SPARC V9";
  case 243: return "RISC-V";
  case 258: return "LoongArch";
  default: return "machine " + std::to_string(M);
  }
}

class Parser {
public:
  Parser(std::string_view Bytes, std::string_view Name) : B(Bytes), Name(Name) {}
  Expected<File> run();

private:
  Error fail(const std::string &Msg) {
    return createObjectFileError(std::string(Name) + ": " + Msg);
  }
  // Callers must prove Off and N in range first: substr throws when Off is past the end and
  // silently shortens a read that runs over it.
  uint64_t le(uint64_t Off, size_t N) const { return coding::readLE(B.substr(Off, N)); }
  /// "section 5 (.text)", once names are known.
  std::string sectionName(uint32_t I) const {
    // Names are empty until readNames has filled them in, so messages from checkRanges carry the
    // index alone.
    std::string S = "section " + std::to_string(I);
    if (I < F.Sections.size() && !F.Sections[I].Name.empty())
      S += " (" + std::string(F.Sections[I].Name) + ")";
    return S;
  }
  std::string describe(const FileRange &R) const {
    switch (R.Kind) {
    case FileRange::Header: return "the ELF header";
    case FileRange::SectionHeaders: return "the section header table";
    case FileRange::SectionContents: return "contents of " + sectionName(R.Index);
    }
    return "";
  }
  Error readHeader();
  Error readSections();
  Error readNames();
  Error checkRanges();
  Error checkLinks();
  Error readSymbols();
  Error checkRelocations(uint32_t Index);
  Error checkGroup(uint32_t Index);
  /// Index must name a section of type Want (Why: which field, for messages).
  Error expectSection(uint32_t Of, uint64_t Index, uint32_t Want, const char *Field);

  std::string_view B;
  std::string_view Name;
  File F;
  // Held in 64 bits because section 0 may supply the count in place of the 16-bit e_shnum.
  uint64_t NumSections = 0;
};

Error Parser::readHeader() {
  // This one check covers all the fixed-offset reads below, the last of which ends at byte 64.
  if (B.size() < HeaderSize)
    return fail("file of " + std::to_string(B.size()) +
                " bytes is too small for an ELF64 header (64 bytes)");
  // The cast keeps a byte such as 0xff from printing as -1 where char is signed.
  if (static_cast<uint8_t>(B[6]) != 1)
    return fail("ELF identification version " + std::to_string(static_cast<uint8_t>(B[6])) +
                " at offset 0x6 is not 1");
  F.Machine = static_cast<uint16_t>(le(18, 2));
  // Another machine is reported as Unsupported instead of through fail. The test comes before the
  // version and size checks, so such a file gets this message even if those fields are off too.
  if (F.Machine != EM_X86_64 && F.Machine != EM_AARCH64)
    return createError(ErrorKind::Unsupported,
                       std::string(Name) + ": ELF64 object for " + machineName(F.Machine) +
                           " (e_machine at offset 0x12): only x86-64 and AArch64 are supported");
  if (le(20, 4) != 1)
    return fail("ELF version " + std::to_string(le(20, 4)) + " at offset 0x14 is not 1");
  uint64_t EhSize = le(52, 2);
  if (EhSize != HeaderSize)
    return fail("header size " + std::to_string(EhSize) + " at offset 0x34 is not 64");
  if (le(56, 2) != 0 || le(32, 8) != 0)
    return fail("relocatable object with program headers (e_phoff " + hex(le(32, 8)) +
                ", e_phnum " + std::to_string(le(56, 2)) + ")");
  F.SectionHeaderOffset = le(40, 8);
  NumSections = le(60, 2);
  F.SectionNameTable = static_cast<uint32_t>(le(62, 2));
  uint64_t EntSize = le(58, 2);
  // The entry size matters only when there is a table. An object with e_shoff and e_shnum both 0
  // may carry any value here.
  if ((F.SectionHeaderOffset != 0 || NumSections != 0) && EntSize != SectionHeaderSize)
    return fail("section header size " + std::to_string(EntSize) + " at offset 0x3a is not 64");
  if (F.SectionHeaderOffset == 0 && (NumSections != 0 || F.SectionNameTable != 0))
    return fail("no section header table (e_shoff 0) but e_shnum " +
                std::to_string(NumSections) + " and e_shstrndx " +
                std::to_string(F.SectionNameTable));
  return Error::success();
}

// Leaves Sections empty when there is no header table, which makes the later steps do nothing
// except record the ELF header's range.
Error Parser::readSections() {
  if (F.SectionHeaderOffset == 0)
    return Error::success();
  uint64_t Off = F.SectionHeaderOffset;
  // Room for one header is checked before the count is known, because the count itself may have to
  // be read from section 0. Comparing Off first keeps the subtraction from wrapping.
  if (Off > B.size() || B.size() - Off < SectionHeaderSize)
    return fail("section header table at offset " + hex(Off) + " (e_shoff) starts past the end "
                "of the file (size " + hex(B.size()) + ")");
  // Counts that do not fit in the header live in section 0.
  if (NumSections == 0)
    NumSections = le(Off + 32, 8);
  // The value 0xffff says that the real index did not fit in e_shstrndx and is in section 0's
  // sh_link, at byte 40 of its header.
  if (F.SectionNameTable == SHN_XINDEX)
    F.SectionNameTable = static_cast<uint32_t>(le(Off + 40, 4));
  if (NumSections == 0)
    return fail("section header table at offset " + hex(Off) + " holds no sections");
  // Dividing avoids the overflow that multiplying a 64-bit count by 64 could cause, and it bounds
  // the resize below by the file size. With 400 bytes left after Off, at most 6 headers fit.
  if (NumSections > (B.size() - Off) / SectionHeaderSize)
    return fail(std::to_string(NumSections) + " section headers at offset " + hex(Off) +
                " (e_shoff) extend past the end of the file (size " + hex(B.size()) + ")");
  F.Sections.resize(NumSections);
  for (uint64_t I = 0; I < NumSections; ++I) {
    uint64_t H = Off + I * SectionHeaderSize;
    Section &S = F.Sections[I];
    S.NameOffset = static_cast<uint32_t>(le(H, 4));
    S.Type = static_cast<uint32_t>(le(H + 4, 4));
    S.Flags = le(H + 8, 8);
    S.Addr = le(H + 16, 8);
    S.Offset = le(H + 24, 8);
    S.Size = le(H + 32, 8);
    S.Link = static_cast<uint32_t>(le(H + 40, 4));
    S.Info = static_cast<uint32_t>(le(H + 44, 4));
    S.AddrAlign = le(H + 48, 8);
    S.EntSize = le(H + 56, 8);
  }
  // Index 0 can mean "no section" throughout, in SymbolTable and Symbol::Section for instance, and
  // the loops over real sections can start at 1, because slot 0 is known to be the null section.
  if (F.Sections[0].Type != SHT_NULL)
    return fail("section 0 has type " + std::to_string(F.Sections[0].Type) +
                "; the first section header must be the null section");
  return Error::success();
}

// Records who owns which bytes and rejects overlaps. File::contents takes its substring without a
// check of its own, so this has to pass before any step reads a section's contents.
Error Parser::checkRanges() {
  F.Ranges.push_back({0, HeaderSize, FileRange::Header, 0});
  if (!F.Sections.empty())
    F.Ranges.push_back({F.SectionHeaderOffset,
                        F.SectionHeaderOffset + F.Sections.size() * SectionHeaderSize,
                        FileRange::SectionHeaders, 0});
  for (uint32_t I = 1; I < F.Sections.size(); ++I) {
    const Section &S = F.Sections[I];
    // Empty, null and NOBITS sections own no bytes, so their offsets are not checked and they get
    // no range.
    if (!S.hasFileBytes())
      continue;
    // Offset + Size could wrap: 0xffffffffffffff00 plus 0x200 is 0x100, which would look in range.
    // Testing Offset first and then subtracting cannot wrap.
    if (S.Offset > B.size() || S.Size > B.size() - S.Offset)
      return fail("contents of " + sectionName(I) + " (file range " + hex(S.Offset) + "-" +
                  hex(S.Offset + S.Size) + ") extend past the end of the file (size " +
                  hex(B.size()) + ")");
    F.Ranges.push_back({S.Offset, S.Offset + S.Size, FileRange::SectionContents, I});
  }
  // A stable sort keeps the ELF header, then the section header table, ahead of a section that
  // begins at the same offset, so the message blames the section for the overlap.
  std::stable_sort(F.Ranges.begin(), F.Ranges.end(),
                   [](const FileRange &A, const FileRange &C) { return A.Begin < C.Begin; });
  for (size_t I = 1; I < F.Ranges.size(); ++I) {
    const FileRange &P = F.Ranges[I - 1], &R = F.Ranges[I];
    // Comparing neighbours is enough: once sorted, if each range begins at or after the end of the
    // one before, no two can overlap. Touching is fine, so contents may begin at 0x40, right after
    // the header, but not at 0x3f.
    if (R.Begin < P.End)
      return fail(describe(R) + " (file range " + hex(R.Begin) + "-" + hex(R.End) +
                  ") overlaps " + describe(P) + " (file range " + hex(P.Begin) + "-" +
                  hex(P.End) + ")");
  }
  return Error::success();
}

Error Parser::readNames() {
  if (F.Sections.empty())
    return Error::success();
  uint32_t N = F.SectionNameTable;
  // Index 0 means that the object has no section name table. All names stay empty and this is not
  // an error.
  if (N == 0)
    return Error::success();
  if (N >= F.Sections.size())
    return fail("section name table index " + std::to_string(N) + " (e_shstrndx) is past the " +
                std::to_string(F.Sections.size()) + " sections");
  const Section &Names = F.Sections[N];
  if (Names.Type != SHT_STRTAB)
    return fail("section name table " + sectionName(N) + " has type " +
                std::to_string(Names.Type) + ", not a string table");
  std::string_view Table = F.contents(Names);
  for (uint32_t I = 0; I < F.Sections.size(); ++I) {
    Section &S = F.Sections[I];
    // The null section normally has no name, so offset 0 is not looked up for it. Any other
    // section with offset 0 still needs a table that holds a NUL-terminated string there.
    if (S.NameOffset == 0 && I == 0)
      continue;
    if (S.NameOffset >= Table.size())
      return fail("section " + std::to_string(I) + ": name offset " + hex(S.NameOffset) +
                  " is past the end of the section name table (size " + hex(Table.size()) + ")");
    size_t Nul = Table.find('\0', S.NameOffset);
    if (Nul == std::string_view::npos)
      return fail("section " + std::to_string(I) + ": name at offset " + hex(S.NameOffset) +
                  " of the section name table has no terminating NUL");
    // The view ends before the NUL. Offsets may point into the middle of another string, so
    // ".text" can be the tail of ".rela.text".
    S.Name = Table.substr(S.NameOffset, Nul - S.NameOffset);
  }
  return Error::success();
}

// The range test comes before Sections is indexed. Want must be SHT_SYMTAB or SHT_STRTAB, since
// the message words anything but the first as a string table.
Error Parser::expectSection(uint32_t Of, uint64_t Index, uint32_t Want, const char *Field) {
  if (Index == 0 || Index >= F.Sections.size())
    return fail(sectionName(Of) + ": " + Field + " " + std::to_string(Index) +
                " does not name one of the " + std::to_string(F.Sections.size()) + " sections");
  if (F.Sections[Index].Type != Want)
    return fail(sectionName(Of) + ": " + Field + " names " + sectionName(Index) + " of type " +
                std::to_string(F.Sections[Index].Type) + ", not " +
                (Want == SHT_SYMTAB ? "the symbol table" : "a string table"));
  return Error::success();
}

// Checks what can be judged from the headers alone. Entries that refer to symbols wait until
// readSymbols has counted them.
Error Parser::checkLinks() {
  for (uint32_t I = 1; I < F.Sections.size(); ++I) {
    const Section &S = F.Sections[I];
    auto Entries = [&](uint64_t Size) -> Error {
      // A size of 0 passes as no entries, but the entry size must still match. For 24-byte
      // entries, size 48 makes two and size 50 is rejected.
      if (S.EntSize != Size || S.Size % Size != 0)
        return fail(sectionName(I) + ": size " + std::to_string(S.Size) + " and entry size " +
                    std::to_string(S.EntSize) + " do not make whole " + std::to_string(Size) +
                    "-byte entries");
      return Error::success();
    };
    switch (S.Type) {
    case SHT_SYMTAB:
      // Only one symbol table is accepted, so a link that passes expectSection with SHT_SYMTAB can
      // only mean F.SymbolTable, whichever of the two sections comes first in the file.
      if (F.SymbolTable)
        return fail(sectionName(I) + ": a second symbol table (the first is " +
                    sectionName(F.SymbolTable) + ")");
      F.SymbolTable = I;
      if (Error E = Entries(SymbolSize))
        return E;
      if (Error E = expectSection(I, S.Link, SHT_STRTAB, "sh_link"))
        return E;
      // sh_info may equal the count, which means that every symbol is local. A 72-byte table has 3
      // symbols, so 3 passes and 4 fails.
      if (S.Info > S.Size / SymbolSize)
        return fail(sectionName(I) + ": first global symbol " + std::to_string(S.Info) +
                    " (sh_info) is past the " + std::to_string(S.Size / SymbolSize) + " symbols");
      break;
    case SHT_RELA: case SHT_REL: case SHT_GROUP: case SHT_SYMTAB_SHNDX: {
      if (Error E = Entries(S.Type == SHT_RELA  ? RelaSize
                            : S.Type == SHT_REL ? RelSize
                                                : 4))
        return E;
      if (Error E = expectSection(I, S.Link, SHT_SYMTAB, "sh_link"))
        return E;
      // In a group sh_info is a symbol index, not a section, so it is left to checkGroup.
      if ((S.Type == SHT_RELA || S.Type == SHT_REL) &&
          (S.Info == 0 || S.Info >= F.Sections.size()))
        return fail(sectionName(I) + ": relocated section " + std::to_string(S.Info) +
                    " (sh_info) does not name one of the " + std::to_string(F.Sections.size()) +
                    " sections");
      break;
    }
    default:
      // Unlike the cases above, a link of 0 is accepted here, as most sections link to nothing.
      if (S.Link >= F.Sections.size())
        return fail(sectionName(I) + ": sh_link " + std::to_string(S.Link) +
                    " does not name one of the " + std::to_string(F.Sections.size()) +
                    " sections");
      break;
    }
  }
  return Error::success();
}

Error Parser::readSymbols() {
  if (!F.SymbolTable)
    return Error::success();
  const Section &Tab = F.Sections[F.SymbolTable];
  std::string_view Entries = F.contents(Tab);
  std::string_view Strings = F.contents(F.Sections[Tab.Link]);
  // The extended section indices of the symbols, when there are any.
  std::string_view Extended;
  for (uint32_t I = 1; I < F.Sections.size(); ++I) {
    const Section &S = F.Sections[I];
    if (S.Type != SHT_SYMTAB_SHNDX || S.Link != F.SymbolTable)
      continue;
    // One 4-byte index per symbol is required, so a 72-byte symbol table with 3 symbols needs
    // exactly 12 bytes. This keeps the lookup by symbol number below within Extended.
    if (S.Size != Tab.Size / SymbolSize * 4)
      return fail(sectionName(I) + ": " + std::to_string(S.Size / 4) +
                  " extended section indices for " + std::to_string(Tab.Size / SymbolSize) +
                  " symbols");
    Extended = F.contents(S);
  }
  size_t N = Entries.size() / SymbolSize;
  F.Symbols.resize(N);
  for (size_t I = 0; I < N; ++I) {
    std::string_view E = Entries.substr(I * SymbolSize, SymbolSize);
    Symbol &Sym = F.Symbols[I];
    Sym.NameOffset = static_cast<uint32_t>(coding::readLE(E.substr(0, 4)));
    Sym.Info = static_cast<uint8_t>(E[4]);
    Sym.Other = static_cast<uint8_t>(E[5]);
    Sym.Shndx = static_cast<uint16_t>(coding::readLE(E.substr(6, 2)));
    Sym.Value = coding::readLE(E.substr(8, 8));
    Sym.Size = coding::readLE(E.substr(16, 8));
    std::string Where = "symbol " + std::to_string(I) + " of " + sectionName(F.SymbolTable);
    // Offset 0 means no name and is accepted even when the string table is empty.
    if (Sym.NameOffset >= Strings.size() && Sym.NameOffset != 0)
      return fail(Where + ": name offset " + hex(Sym.NameOffset) +
                  " is past the end of the string table (size " + hex(Strings.size()) + ")");
    uint64_t Index = Sym.Shndx;
    // SHN_XINDEX is itself above SHN_LORESERVE, so it must be tested first, or such symbols would
    // be skipped as reserved and keep section 0.
    if (Sym.Shndx == SHN_XINDEX) {
      if (Extended.empty())
        return fail(Where + ": extended section index (SHN_XINDEX) without an "
                    "extended section index table");
      Index = coding::readLE(Extended.substr(I * 4, 4));
    } else if (Sym.Shndx >= SHN_LORESERVE) {
      continue; // absolute, common and the like
    }
    // An undefined symbol has index 0, which passes and leaves Section at 0.
    if (Index >= F.Sections.size())
      return fail(Where + ": section index " + std::to_string(Index) +
                  " does not name one of the " + std::to_string(F.Sections.size()) + " sections");
    Sym.Section = static_cast<uint32_t>(Index);
  }
  return Error::success();
}

Error Parser::checkRelocations(uint32_t Index) {
  const Section &S = F.Sections[Index];
  // checkLinks has already shown that sh_info names an existing section.
  const Section &Target = F.Sections[S.Info];
  // Offsets into a compressed section count its uncompressed bytes.
  uint64_t TargetSize = Target.Size;
  if (Target.isCompressed()) {
    // Without this the read of the uncompressed size, 8 bytes at offset 8 of the header, could
    // start past the contents. A NOBITS section is caught too, as it has no bytes to hold a
    // header.
    if (!Target.hasFileBytes() || Target.Size < CompressionHeaderSize)
      return fail(sectionName(S.Info) + ": compressed section of " + std::to_string(Target.Size) +
                  " bytes is too small for its 24-byte compression header");
    TargetSize = coding::readLE(F.contents(Target).substr(8, 8));
  }
  uint64_t EntSize = S.Type == SHT_RELA ? RelaSize : RelSize;
  std::string_view Entries = F.contents(S);
  for (uint64_t I = 0; I < S.Size / EntSize; ++I) {
    uint64_t Offset = coding::readLE(Entries.substr(I * EntSize, 8));
    uint64_t Info = coding::readLE(Entries.substr(I * EntSize + 8, 8));
    // The high half of r_info is the symbol and the low half the type: 0x0000000500000002 is
    // symbol 5, type 2. Symbol 0 also needs an entry in the table, so an empty table fails any
    // relocation.
    uint64_t Sym = Info >> 32;
    if (Sym >= F.Symbols.size())
      return fail("relocation " + std::to_string(I) + " of " + sectionName(Index) + ": symbol " +
                  std::to_string(Sym) + " is past the " + std::to_string(F.Symbols.size()) +
                  " symbols of the symbol table");
    // Offsets into a NOBITS target are not checked. For other targets the offset must lie below
    // the size, so an empty one accepts no relocation.
    if (Target.Type != SHT_NOBITS && Offset >= TargetSize)
      return fail("relocation " + std::to_string(I) + " of " + sectionName(Index) + ": offset " +
                  hex(Offset) + " is outside " + sectionName(S.Info) + " (size " +
                  hex(TargetSize) + ")");
  }
  return Error::success();
}

// Runs after readSymbols because the signature in sh_info is checked against the symbol count.
// checkLinks has already made the contents whole 4-byte words.
Error Parser::checkGroup(uint32_t Index) {
  const Section &S = F.Sections[Index];
  std::string_view Words = F.contents(S);
  if (Words.size() < 4)
    return fail(sectionName(Index) + ": a group needs at least its flags word");
  if (S.Info >= F.Symbols.size())
    return fail(sectionName(Index) + ": signature symbol " + std::to_string(S.Info) +
                " (sh_info) is past the " + std::to_string(F.Symbols.size()) + " symbols");
  // Word 0 holds the flags, so members start at byte 4 and are numbered from 0 in messages: byte
  // 12 is member 2.
  for (size_t I = 4; I < Words.size(); I += 4) {
    uint64_t Member = coding::readLE(Words.substr(I, 4));
    if (Member == 0 || Member >= F.Sections.size())
      return fail(sectionName(Index) + ": member " + std::to_string(I / 4 - 1) + " names section " +
                  std::to_string(Member) + ", which does not exist (" +
                  std::to_string(F.Sections.size()) + " sections)");
  }
  return Error::success();
}

Expected<File> Parser::run() {
  F.Bytes = B;
  if (Error E = readHeader())
    return E;
  if (Error E = readSections())
    return E;
  if (Error E = checkRanges())
    return E;
  if (Error E = readNames())
    return E;
  if (Error E = checkLinks())
    return E;
  if (Error E = readSymbols())
    return E;
  // Relocations and groups may precede the symbol table in the file, so they get a second pass
  // once all symbols are read.
  for (uint32_t I = 1; I < F.Sections.size(); ++I) {
    uint32_t T = F.Sections[I].Type;
    if (T == SHT_RELA || T == SHT_REL) {
      if (Error E = checkRelocations(I))
        return E;
    } else if (T == SHT_GROUP) {
      if (Error E = checkGroup(I))
        return E;
    }
  }
  // F is a member, so a plain return would copy its vectors. The move empties the parser, which is
  // why run may be called only once.
  return std::move(F);
}

} // namespace

std::string File::getTriple() const {
  // Any machine but AArch64 answers x86-64, which is enough because readHeader lets only these two
  // through.
  return Machine == EM_AARCH64 ? "aarch64-unknown-linux-gnu" : "x86_64-unknown-linux-gnu";
}

Expected<File> parseFile(std::string_view Bytes, std::string_view Name) {
  Expected<ObjectFileFormat> Format = identifyObjectFile(Bytes, Name);
  if (!Format)
    return Format.takeError();
  // readHeader takes the ELF magic as given and starts its checks at byte 6, so the format has to
  // be settled before a Parser is made.
  if (*Format != ObjectFileFormat::Elf)
    return createObjectFileError(std::string(Name) + ": not an ELF file");
  return Parser(Bytes, Name).run();
}

} // namespace vorn::mccasformats::v1::elf
