/*
 * Prints one unit by handing visitDebugInfo a set of callbacks that write to the same stream. They
 * share one depth counter, which starts at the caller's indent, so the nesting on screen follows
 * the order in which the decoder starts and ends tags.
 */
#include "vorn/inspect/DIEPrinter.h"

#include "vorn/dwarf/Dwarf.h"
#include "vorn/support/FormatVariadic.h"

namespace vorn::inspect {

using namespace mccasformats::v1;

namespace {

void writeIndent(raw_ostream &OS, int32_t Indent) {
  // A decoder that ends more DIEs than it starts must not turn into a huge
  // unsigned width.
  OS.indent(Indent > 0 ? static_cast<unsigned>(Indent) : 0);
}

} // namespace

void writeHexBytes(raw_ostream &OS, std::string_view Bytes) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  bool First = true;
  for (unsigned char B : Bytes) {
    if (!First)
      OS << ' ';
    First = false;
    // The high digit is written only when it is not zero: 0x00 gives "0", 0x0A gives "A" and 0xFF
    // gives "FF".
    if (B >= 16)
      OS << Digits[B >> 4];
    OS << Digits[B & 15];
  }
}

Error printDIE(const DIETopLevelRef &TopLevel, raw_ostream &OS, int32_t Indent,
               std::vector<std::string> &AbbrevEntries, bool IsLittleEndian, uint8_t AddressSize,
               std::string_view ObjectUnit) {
  // The DIE nesting lives in this counter only; the caller's indentation is
  // untouched.
  int32_t Depth = Indent;
  auto Header = [&](std::string_view Bytes) {
    writeIndent(OS, Depth);
    OS << "Header = " << "[";
    writeHexBytes(OS, Bytes);
    OS << "]\n";
  };
  auto StartTag = [&](dwarf::Tag Tag, uint64_t AbbrevIdx) {
    writeIndent(OS, Depth);
    OS << formatv("{0, -25} AbbrevIdx = {1}\n", dwarf::TagString(Tag), AbbrevIdx);
    // Raised after the tag line is out, so attributes and child tags land 2 columns deeper until
    // the matching EndTag takes it back.
    Depth += 2;
  };
  auto Attribute = [&](dwarf::Attribute Attr, dwarf::Form Form, std::string_view Bytes,
                       bool InDistinctData) {
    writeIndent(OS, Depth);
    OS << formatv("{0, -30} {1, -25}  {2, -10} [", dwarf::AttributeString(Attr),
                  dwarf::FormEncodingString(Form), InDistinctData ? "[distinct]" : "[dedups]");
    writeHexBytes(OS, Bytes);
    OS << "]\n";
  };
  auto EndTag = [&](bool) { Depth -= 2; };
  auto NewBlock = [&](std::string_view CASIDText) {
    writeIndent(OS, Depth);
    OS << "CAS Block: " << CASIDText << "\n";
  };
  // Lines are written while decoding runs, so when an error is returned the part printed before it
  // stays in OS.
  return visitDebugInfo(AbbrevEntries, Expected<DIETopLevelRef>(TopLevel), Header, StartTag,
                        Attribute, EndTag, IsLittleEndian, AddressSize, NewBlock, ObjectUnit);
}

} // namespace vorn::inspect
