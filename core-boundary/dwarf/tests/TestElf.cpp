/*
 * Loads an ELF object into memory and presents its debug sections as a DWARFObject. ElfFile::read
 * checks the header, copies out each section's contents, resolves the names, and only then applies
 * relocations, because it picks their targets by name. It stops at the first malformed structure
 * with an error that starts with the path. ElfDWARFObject looks sections up in the finished
 * ElfFile and holds views of their contents, so the ElfFile has to outlive it.
 */
#include "TestElf.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace vorn::dwarf::test {

namespace {
template <typename T> bool readAt(const std::string &Buf, uint64_t Off, T &Out) {
  // Off is compared first so that the subtraction cannot wrap for an offset past the end. On
  // failure Out keeps its old value.
  if (Off > Buf.size() || sizeof(T) > Buf.size() - Off)
    return false;
  std::memcpy(&Out, Buf.data() + Off, sizeof(T));
  return true;
}

template <typename T> bool writeAt(std::string &Buf, uint64_t Off, T V) {
  if (Off > Buf.size() || sizeof(T) > Buf.size() - Off)
    return false;
  std::memcpy(Buf.data() + Off, &V, sizeof(T));
  return true;
}

constexpr uint32_t SHT_SYMTAB = 2;
constexpr uint32_t SHT_RELA = 4;

// Mirrors the 24-byte ELF64 symbol entry, because readAt copies file bytes straight over it; field
// order and sizes must not change.
struct Sym {
  uint32_t Name;
  uint8_t Info;
  uint8_t Other;
  uint16_t Shndx;
  uint64_t Value;
  uint64_t Size;
};
static_assert(sizeof(Sym) == 24);

Error fail(const std::string &Path, const std::string &What) {
  return createStringError(std::errc::invalid_argument, Path + ": " + What);
}
} // namespace

Expected<std::unique_ptr<ElfFile>> ElfFile::read(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In)
    return fail(Path, "cannot open");
  std::stringstream SS;
  SS << In.rdbuf();
  std::string Buf = SS.str();
  // The 64-byte minimum covers the whole ELF header, which is why the reads below ignore their
  // results: the last one ends at 62 + 2 = 64.
  if (Buf.size() < 64 || Buf.compare(0, 4, "\x7f" "ELF") != 0 || Buf[4] != 2 || Buf[5] != 1)
    return fail(Path, "not a 64-bit little-endian ELF file");
  uint64_t ShOff = 0;
  uint16_t ShEntSize = 0, ShNum = 0, ShStrNdx = 0, Machine = 0;
  readAt(Buf, 18, Machine);
  readAt(Buf, 40, ShOff);
  readAt(Buf, 58, ShEntSize);
  readAt(Buf, 60, ShNum);
  readAt(Buf, 62, ShStrNdx);
  if (Machine != 62)
    return fail(Path, "not an x86_64 object");
  // Also refuses a file with no sections, as any index is then >= 0, so Sections[ShStrNdx] below
  // is valid.
  if (ShEntSize != 64 || ShStrNdx >= ShNum)
    return fail(Path, "bad section header table");

  auto File = std::make_unique<ElfFile>();
  File->Path = Path;
  std::vector<uint32_t> NameOffsets;
  for (unsigned I = 0; I < ShNum; ++I) {
    uint64_t H = ShOff + uint64_t(I) * 64;
    ElfSection S;
    uint32_t Name = 0;
    if (!readAt(Buf, H, Name) || !readAt(Buf, H + 4, S.Type) || !readAt(Buf, H + 8, S.Flags) ||
        !readAt(Buf, H + 24, S.Offset) || !readAt(Buf, H + 32, S.Size) ||
        !readAt(Buf, H + 40, S.Link) || !readAt(Buf, H + 44, S.Info) ||
        !readAt(Buf, H + 56, S.EntSize))
      return fail(Path, "truncated section header " + std::to_string(I));
    const uint32_t SHT_NOBITS = 8;
    // A NOBITS section takes no space in the file, so its offset and size are not checked and Data
    // stays empty.
    if (S.Type != SHT_NOBITS) {
      if (S.Offset > Buf.size() || S.Size > Buf.size() - S.Offset)
        return fail(Path, "section " + std::to_string(I) + " lies outside the file");
      S.Data = Buf.substr(S.Offset, S.Size);
    }
    NameOffsets.push_back(Name);
    File->Sections.push_back(std::move(S));
  }
  // Names need a second pass because the string table may come after the sections it names.
  const std::string &StrTab = File->Sections[ShStrNdx].Data;
  for (unsigned I = 0; I < ShNum; ++I) {
    if (NameOffsets[I] >= StrTab.size())
      return fail(Path, "bad section name offset");
    File->Sections[I].Name = std::string(StrTab.c_str() + NameOffsets[I]);
  }

  for (const ElfSection &R : File->Sections) {
    if (R.Type != SHT_RELA)
      continue;
    if (R.Info >= ShNum || R.Link >= ShNum)
      return fail(Path, "relocation section " + R.Name + " names a bad section");
    // Only the copy in Sections is changed. The vector no longer grows here, so references into it
    // stay valid.
    ElfSection &Target = File->Sections[R.Info];
    if (Target.Name.rfind(".debug_", 0) != 0)
      continue;
    const ElfSection &SymTab = File->Sections[R.Link];
    if (SymTab.Type != SHT_SYMTAB)
      return fail(Path, R.Name + " does not use a symbol table");
    // Each RELA entry is 24 bytes: offset, info and addend, 8 bytes apiece. A shorter tail is
    // ignored.
    for (uint64_t Off = 0; Off + 24 <= R.Data.size(); Off += 24) {
      uint64_t ROffset = 0, RInfo = 0;
      int64_t Addend = 0;
      readAt(R.Data, Off, ROffset);
      readAt(R.Data, Off + 8, RInfo);
      readAt(R.Data, Off + 16, Addend);
      // The upper half of the info word is the symbol index and the lower half the type:
      // 0x500000001 means symbol 5, type 1.
      uint32_t SymIdx = static_cast<uint32_t>(RInfo >> 32);
      uint32_t Type = static_cast<uint32_t>(RInfo);
      Sym S;
      if (!readAt(SymTab.Data, uint64_t(SymIdx) * sizeof(Sym), S))
        return fail(Path, R.Name + ": bad symbol index");
      // Unsigned wraparound makes a negative addend subtract: value 16 with addend -4 gives 12.
      uint64_t V = S.Value + static_cast<uint64_t>(Addend);
      bool Ok = false;
      switch (Type) {
      case 1: // R_X86_64_64
        Ok = writeAt<uint64_t>(Target.Data, ROffset, V);
        break;
      case 2: // R_X86_64_PC32: the place sits at its section offset
        // With V = 0x10 and ROffset = 0x14 this stores 0xfffffffc, which is -4 in 32 bits.
        Ok = writeAt<uint32_t>(Target.Data, ROffset, static_cast<uint32_t>(V - ROffset));
        break;
      case 10: // R_X86_64_32
      case 11: // R_X86_64_32S
        Ok = writeAt<uint32_t>(Target.Data, ROffset, static_cast<uint32_t>(V));
        break;
      case 17: // R_X86_64_DTPOFF64
      case 21: // R_X86_64_DTPOFF32
        // Thread-local offsets are left as stored, as readelf leaves them.
        continue;
      default:
        return fail(Path, R.Name + ": unsupported relocation type " + std::to_string(Type));
      }
      if (!Ok)
        return fail(Path, R.Name + ": relocation outside " + Target.Name);
      ++File->Applied;
    }
  }
  return File;
}

const ElfSection *ElfFile::find(std::string_view Name) const {
  for (const ElfSection &S : Sections)
    if (S.Name == Name)
      return &S;
  return nullptr;
}

std::vector<const ElfSection *> ElfFile::findAll(std::string_view Name) const {
  std::vector<const ElfSection *> R;
  for (const ElfSection &S : Sections)
    if (S.Name == Name)
      R.push_back(&S);
  return R;
}

// The caller chooses the info and types sections because a file can hold several of the same name;
// the others are the first match for name plus Suffix. A section that is absent becomes an empty
// view, not an error.
ElfDWARFObject::ElfDWARFObject(const ElfFile &File, const ElfSection *InfoSec,
                               const ElfSection *TypesSec, std::string_view Suffix)
    : FileName(File.path()) {
  auto data = [&](std::string_view Name) -> std::string_view {
    const ElfSection *S = File.find(std::string(Name) + std::string(Suffix));
    return S ? std::string_view(S->Data) : std::string_view();
  };
  if (InfoSec)
    Info.Data = InfoSec->Data;
  if (TypesSec)
    Types.Data = TypesSec->Data;
  Line.Data = data(".debug_line");
  StrOffsets.Data = data(".debug_str_offsets");
  Addr.Data = data(".debug_addr");
  Ranges.Data = data(".debug_ranges");
  Rnglists.Data = data(".debug_rnglists");
  Loclists.Data = data(".debug_loclists");
  Abbrev = data(".debug_abbrev");
  LineStr = data(".debug_line_str");
  Str = data(".debug_str");
}

// find returns null for an absent section, which the other constructor accepts.
ElfDWARFObject::ElfDWARFObject(const ElfFile &File, std::string_view Suffix)
    : ElfDWARFObject(File, File.find(".debug_info" + std::string(Suffix)),
                     File.find(".debug_types" + std::string(Suffix)), Suffix) {}

} // namespace vorn::dwarf::test
