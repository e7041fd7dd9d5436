// Real input: objects that gcc compiled from inputs/ at build time, read with
// relocations applied, compared against what GNU readelf prints for the same
// file. Compared: unit headers; every entry's offset, depth, abbreviation
// code and tag; every attribute's offset, name and value; abbreviation tables
// (tags, children, attributes, forms, implicit constants); line-table headers
// (fields, opcode lengths, directories, files) and rows (address, line,
// is_stmt, file, end of sequence).
//
// Not compared: readelf's interpretations (location lists, operator
// listings, language names), the "view" column of decoded rows, and columns,
// discriminators and ISA (decodedline does not print them; hand-made tables
// in LineTableTest cover them).
#include "TestElf.h"

#include "vorn/dwarf/DWARFContext.h"
#include "vorn/dwarf/DWARFDebugLine.h"
#include "vorn/dwarf/DWARFUnit.h"
#include "vorn/support/raw_ostream.h"
#include "vorn/testing/Readelf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

using namespace vorn;
using namespace vorn::dwarf;
using namespace vorn::dwarf::test;
using namespace vorn::testing;

namespace {

// Splits the comma-separated build setting into test parameters, so "a,b_dwo" gives two names:
// SetUp() maps "a" to an object file and "b_dwo" to the split part of "b".
std::vector<std::string> fixtureNames() {
  std::vector<std::string> Names;
  std::stringstream SS(VORN_DWARF_FIXTURES);
  std::string N;
  while (std::getline(SS, N, ','))
    Names.push_back(N);
  return Names;
}

/// readelf spells two template tags the GNU way; the tables here use the
/// DWARF 5 standard's names.
std::string standardTagName(const std::string &ReadelfName) {
  if (ReadelfName == "DW_TAG_template_type_param")
    return "DW_TAG_template_type_parameter";
  if (ReadelfName == "DW_TAG_template_value_param")
    return "DW_TAG_template_value_parameter";
  // Other spellings pass through unchanged, so a tag on which the two sides really differ still
  // fails the comparison.
  return ReadelfName;
}

// Labels trace messages only. The longest result is "0x" plus 16 digits and the terminator, 19
// characters, which fits the buffer.
std::string plainHex(uint64_t V) {
  char Buf[24];
  std::snprintf(Buf, sizeof(Buf), "0x%llx", static_cast<unsigned long long>(V));
  return Buf;
}

// Keeps what follows the last slash: "src/a.c" gives "a.c", and a path without a slash comes back
// whole.
std::string baseName(const std::string &P) {
  size_t S = P.rfind('/');
  return S == std::string::npos ? P : P.substr(S + 1);
}

/// "N byte block: b0 b1 ..." against the bytes.
::testing::AssertionResult blockMatches(std::string_view Bytes, const std::string &R) {
  // Extraction splits on white space, so "2 byte block: 91 6c" gives N = 2, "byte" and "block:",
  // and leaves the stream at the first byte.
  std::istringstream In(R);
  uint64_t N = 0;
  std::string Word1, Word2;
  In >> N >> Word1 >> Word2;
  if (Word1 != "byte" || Word2 != "block:")
    return ::testing::AssertionFailure() << "not a block: '" << R << "'";
  // The size is settled before the loop, which then reads exactly that many tokens. Text after the
  // bytes, such as a decoded operator in parentheses, is left unread.
  if (N != Bytes.size())
    return ::testing::AssertionFailure() << "block size " << Bytes.size() << " vs '" << R << "'";
  for (size_t I = 0; I < Bytes.size(); ++I) {
    std::string T;
    In >> T;
    // The cast matters where char is signed: byte 0x91 would otherwise widen to a huge value and
    // never equal the parsed 0x91.
    if (std::strtoul(T.c_str(), nullptr, 16) != static_cast<uint8_t>(Bytes[I]))
      return ::testing::AssertionFailure() << "block byte " << I << " vs '" << R << "'";
  }
  return ::testing::AssertionSuccess();
}

/// The text after "(offset: 0x..): " or "(index: 0x..): ", with the number.
bool splitIndirect(const std::string &R, uint64_t &Number, std::string &Text) {
  // In "(offset: 0x1f): main" the first ": " is at 7, so the number is read from 9 and stops at
  // the parenthesis. The first "): " is at 13, so the text starts at 16. Taking the first match
  // leaves a later "): " inside the string itself alone.
  size_t Colon = R.find(": ");
  size_t End = R.find("): ");
  if (R.empty() || R[0] != '(' || Colon == std::string::npos || End == std::string::npos)
    return false;
  Number = std::strtoull(R.c_str() + Colon + 2, nullptr, 0);
  Text = R.substr(End + 3);
  return true;
}

::testing::AssertionResult valueMatches(const DWARFUnit &U, const DWARFAttribute &A,
                                      const std::string &R) {
  // R is the value text after parseReadelfInfo() has moved the form name out of it. The form class
  // picks how that text is read, because readelf lays out strings, references, blocks and numbers
  // differently.
  const DWARFFormValue &V = A.Value;
  const dwarf::Form F = V.getForm();
  switch (DWARFFormValue::getFormClass(F)) {
  case DWARFFormValue::FC_String: {
    Expected<std::string_view> S = U.getString(V);
    if (!S)
      return ::testing::AssertionFailure() << toString(S.takeError());
    // An inline string has no offset or index, so readelf's text is the string and nothing else.
    // The other string forms carry a number as well, and both parts must agree below.
    if (F == DW_FORM_string) {
      if (R == *S)
        return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "string '" << *S << "' vs '" << R << "'";
    }
    uint64_t Number = 0;
    std::string Text;
    if (!splitIndirect(R, Number, Text))
      return ::testing::AssertionFailure() << "not an indirect string: '" << R << "'";
    if (Text != *S)
      return ::testing::AssertionFailure() << "string '" << *S << "' vs '" << R << "'";
    if (Number != V.getRawUValue())
      return ::testing::AssertionFailure() << "offset/index " << V.getRawUValue() << " vs '" << R
                                         << "'";
    return ::testing::AssertionSuccess();
  }
  case DWARFFormValue::FC_Reference: {
    // Cuts off a description after a comma, so "<0x2d>, int" leaves "<0x2d>". The number then
    // starts after ": ", after "<" or at once, and base 0 accepts it with or without the 0x
    // prefix.
    std::string Head = R.substr(0, R.find(','));
    uint64_t Got = 0;
    if (F == DW_FORM_ref_sig8 && Head.rfind(": ", 0) == 0)
      Got = std::strtoull(Head.c_str() + 2, nullptr, 0);
    else if (!Head.empty() && Head[0] == '<')
      Got = std::strtoull(Head.c_str() + 1, nullptr, 0);
    else
      Got = std::strtoull(Head.c_str(), nullptr, 0);
    uint64_t Raw = V.getRawUValue();
    // Most reference forms count from the start of their unit, while readelf may print the section
    // offset. For a unit at 0x100 and a raw value of 0x2d, both 0x2d and 0x12d are accepted.
    // DW_FORM_ref_addr is already a section offset and DW_FORM_ref_sig8 is a signature, so those
    // two must match exactly.
    bool UnitRelative = F != DW_FORM_ref_sig8 && F != DW_FORM_ref_addr;
    if (Got == Raw || (UnitRelative && Got == U.getOffset() + Raw))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "reference " << Raw << " vs '" << R << "'";
  }
  case DWARFFormValue::FC_Block:
  case DWARFFormValue::FC_Exprloc:
    // For some operators readelf prints only the operator, not the bytes.
    if (R.rfind("(DW_OP_", 0) == 0)
      return ::testing::AssertionSuccess();
    return blockMatches(V.getBytes(), R);
  default:
    break;
  }
  // Sixteen bytes do not fit the 64-bit comparison further down, so this constant is compared byte
  // by byte like a block.
  if (F == DW_FORM_data16)
    return blockMatches(V.getBytes(), R);
  // Indexed values: "(index: N): <what it names>".
  if (R.rfind("(index: ", 0) == 0) {
    // Skips the 8 characters of "(index: ". The comparison is against an optional, so a value that
    // has no index fails here too.
    uint64_t Index = std::strtoull(R.c_str() + 8, nullptr, 0);
    if (V.getAsIndex() == Index)
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "index " << V.getRawUValue() << " vs '" << R << "'";
  }
  // Numbers: readelf prints decimal or hex, signed or unsigned, by attribute.
  std::string Tok = R.substr(0, R.find_first_of(" \t"));
  if (Tok.empty())
    return ::testing::AssertionFailure() << "no number in '" << R << "'";
  // A negative number is parsed as signed and then converted, so "-1" becomes the all-ones 64-bit
  // pattern.
  uint64_t Got = Tok[0] == '-' ? static_cast<uint64_t>(std::strtoll(Tok.c_str(), nullptr, 0))
                               : std::strtoull(Tok.c_str(), nullptr, 0);
  uint64_t Raw = V.getRawUValue();
  std::optional<int64_t> Signed = V.getAsSignedConstant();
  // The stored value may match either as raw unsigned bits or as its signed reading. If the signed
  // reading is -1, it converts to the same all-ones pattern as the text "-1".
  if (Got == Raw || (Signed && Got == static_cast<uint64_t>(*Signed)))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << FormEncodingString(F) << " value " << Raw << " vs '" << R
                                     << "'";
}

// Runs each test once per fixture name. SetUp() chooses one file, which both readelf and ElfFile
// then read, so the two sides describe the same bytes. The tests parse readelf's text into lists
// and pair them with the library's results by position, which is why sizes are asserted before
// elements are indexed.
class ReadelfCompare : public ::testing::TestWithParam<std::string> {
protected:
  // Name "a" gives "a.o" with an empty suffix, and "a_dwo" gives "a.dwo" with suffix ".dwo". The
  // length test comes first so that size() - 4 cannot wrap around on a short name.
  void SetUp() override {
    const std::string &Name = GetParam();
    // "<name>_dwo" is the split part of "<name>", whose sections end in ".dwo".
    Dwo = Name.size() > 4 && Name.compare(Name.size() - 4, 4, "_dwo") == 0;
    Suffix = Dwo ? ".dwo" : "";
    Path = std::string(VORN_DWARF_FIXTURE_DIR) + "/" +
           (Dwo ? Name.substr(0, Name.size() - 4) + ".dwo" : Name + ".o");
    Expected<std::unique_ptr<ElfFile>> F = ElfFile::read(Path);
    // A fatal failure in SetUp() keeps the test body from running, so the tests may dereference
    // File without checking it.
    ASSERT_TRUE(!!F) << toString(F.takeError());
    File = std::move(*F);
  }

  // -W stops readelf from breaking lines, which the line-by-line parsers depend on, and -wN stops
  // it from following links to separate debug files and mixing their contents in. A failed run
  // gives an empty string, which the tests turn into a failure through their checks on sizes and
  // emptiness.
  std::string readelf(const std::string &What) {
    return runReadelf({"-W", "-wN", "--debug-dump=" + What}, Path).value_or("");
  }

  /// A context that fails the test on any diagnostic.
  std::unique_ptr<DWARFContext> makeContext(std::unique_ptr<DWARFObject> Obj) {
    // The failure is non-fatal, so a diagnostic does not hide the mismatches that come after it.
    // The same handler serves both callbacks.
    auto Fail = [](Error E) { ADD_FAILURE() << toString(std::move(E)); };
    return std::make_unique<DWARFContext>(std::move(Obj), "", Fail, Fail, false);
  }

  std::string Path;
  // Appended to section names before lookup, and passed on to ElfDWARFObject.
  std::string Suffix;
  bool Dwo = false;
  // Null until SetUp() succeeds. It outlives the contexts built from it, which are locals of the
  // tests.
  std::unique_ptr<ElfFile> File;
};

// Walks sections, units, entries and attributes in step with readelf's listing. Structural
// differences, such as counts and entry offsets, are fatal because they would misalign what
// follows. Differences in single fields are not, so one run can report several.
TEST_P(ReadelfCompare, UnitsAndDIEs) {
  std::vector<ReadelfInfoSection> Want = parseReadelfInfo(readelf("info"));
  std::vector<const ElfSection *> Ours;
  const std::string InfoName = ".debug_info" + Suffix, TypesName = ".debug_types" + Suffix;
  // An object can hold several sections of the same name, for example one per type unit, so they
  // are collected in file order rather than looked up by name. The name check in the loop confirms
  // that readelf's order agrees.
  for (const ElfSection &S : File->sections())
    if (S.Name == InfoName || S.Name == TypesName)
      Ours.push_back(&S);
  // readelf resolves indexed strings of split units wrongly; they are checked
  // against its dump of the string offsets table instead.
  std::vector<std::string> StrOffsets;
  if (Dwo)
    StrOffsets = parseReadelfStrOffsets(readelf("str-offsets"));
  ASSERT_EQ(Want.size(), Ours.size());
  // Without this, a file with no debug information would compare zero sections with zero sections
  // and pass.
  ASSERT_FALSE(Ours.empty());
  size_t TotalDIEs = 0;
  for (size_t SI = 0; SI < Ours.size(); ++SI) {
    const ElfSection *Sec = Ours[SI];
    ASSERT_EQ(Want[SI].Name, Sec->Name);
    SCOPED_TRACE(Sec->Name + " #" + std::to_string(SI));
    bool IsTypes = Sec->Name == TypesName;
    // Each section gets a context of its own, in which it is the only units section and the other
    // kind is null. Offsets therefore count from the start of that section, as in readelf's
    // output.
    auto Ctx = makeContext(std::make_unique<ElfDWARFObject>(*File, IsTypes ? nullptr : Sec,
                                                            IsTypes ? Sec : nullptr, Suffix));
    DWARFContext::unit_range Units = Ctx->normal_units();
    ASSERT_EQ(Want[SI].Units.size(), Units.size()) << Sec->Name << " #" << SI;
    for (size_t UI = 0; UI < Units.size(); ++UI) {
      const DWARFUnit &U = *Units[UI];
      const ReadelfUnit &RU = Want[SI].Units[UI];
      const DWARFUnitHeader &H = U.getHeader();
      SCOPED_TRACE("unit at " + plainHex(H.getOffset()) + " of " + Sec->Name);
      EXPECT_EQ(RU.Offset, H.getOffset());
      EXPECT_EQ(RU.Length, H.getLength());
      EXPECT_EQ(RU.Is64, H.getFormat() == DWARF64);
      EXPECT_EQ(RU.Version, H.getVersion());
      // Unit headers before DWARF 5 have no unit type field, so there is nothing to compare.
      if (H.getVersion() >= 5) {
        EXPECT_EQ(RU.UnitType, UnitTypeString(H.getUnitType()));
      }
      EXPECT_EQ(RU.AbbrevOffset, H.getAbbrOffset());
      EXPECT_EQ(RU.PointerSize, H.getAddressByteSize());
      if (H.isTypeUnit()) {
        EXPECT_EQ(RU.Signature, H.getTypeSignature());
        EXPECT_EQ(RU.TypeOffset, H.getTypeOffset());
      }
      Error E = Ctx->extractDIEs(U);
      ASSERT_FALSE(!!E) << toString(std::move(E));
      // Null entries count on both sides, since readelf lists them with abbreviation number 0.
      ASSERT_EQ(RU.DIEs.size(), U.getNumEntries());
      for (uint32_t I = 0; I < U.getNumEntries(); ++I) {
        DWARFDie D = U.getDIEAtIndex(I);
        const ReadelfDIE &RD = RU.DIEs[I];
        SCOPED_TRACE("DIE at " + plainHex(D.getOffset()));
        ASSERT_EQ(RD.Offset, D.getOffset());
        EXPECT_EQ(RD.Depth, D.getDepth());
        EXPECT_EQ(RD.AbbrevCode, D.getAbbrevCode());
        // A null entry ends a list of siblings and has neither tag nor attributes. It is skipped
        // before TotalDIEs is raised.
        if (D.isNULL()) {
          EXPECT_TRUE(RD.Tag.empty());
          continue;
        }
        EXPECT_EQ(standardTagName(RD.Tag), TagString(D.getTag()));
        std::span<const DWARFAttribute> Attrs = D.attributes();
        ASSERT_EQ(RD.Attrs.size(), Attrs.size());
        for (size_t AI = 0; AI < Attrs.size(); ++AI) {
          const DWARFAttribute &A = Attrs[AI];
          const ReadelfAttr &RA = RD.Attrs[AI];
          EXPECT_EQ(RA.Offset, A.Offset);
          EXPECT_EQ(RA.Name, AttributeString(A.Attr));
          EXPECT_EQ(RA.Form, FormEncodingString(A.Value.getForm()));
          // Takes the place of valueMatches() for indexed strings of a split part. The index goes
          // straight into the parsed list, so the bound is asserted first.
          if (Dwo && A.Value.getAsIndex() &&
              A.Value.isFormClass(DWARFFormValue::FC_String)) {
            Expected<std::string_view> S = U.getString(A.Value);
            ASSERT_TRUE(!!S) << toString(S.takeError());
            ASSERT_LT(*A.Value.getAsIndex(), StrOffsets.size());
            EXPECT_EQ(StrOffsets[*A.Value.getAsIndex()], *S);
          } else {
            EXPECT_TRUE(valueMatches(U, A, RA.Value)) << AttributeString(A.Attr);
          }
          // The value's bytes end where the next attribute (or entry) begins.
          uint64_t Next = AI + 1 < Attrs.size() ? Attrs[AI + 1].Offset : D.getEndOffset();
          // This ties the decoded sizes to the layout without readelf's help. A form that stores
          // nothing in the entry, such as DW_FORM_flag_present, must have size 0 and share its
          // offset with what follows.
          EXPECT_EQ(A.Offset + A.Size, Next);
        }
        ++TotalDIEs;
      }
    }
  }
  // A skeleton unit is a single DIE.
  EXPECT_GT(TotalDIEs, Ours.size() == 1 && Want[0].Units.size() == 1 &&
                               Want[0].Units[0].UnitType == "DW_UT_skeleton"
                           ? 0u
                           : 20u);
}

// Parses the section directly, without a context, starting at the offsets readelf reports.
// Declarations and attributes are compared in their stored order.
TEST_P(ReadelfCompare, AbbreviationTables) {
  std::vector<ReadelfAbbrevTable> Want = parseReadelfAbbrev(readelf("abbrev"));
  ASSERT_FALSE(Want.empty());
  const ElfSection *Abbrev = File->find(".debug_abbrev" + Suffix);
  ASSERT_NE(Abbrev, nullptr);
  for (const ReadelfAbbrevTable &T : Want) {
    Expected<DWARFAbbreviationDeclarationSet> Set =
        DWARFAbbreviationDeclarationSet::parse(Abbrev->Data, T.Offset);
    ASSERT_TRUE(!!Set) << toString(Set.takeError());
    ASSERT_EQ(T.Abbrevs.size(), Set->declarations().size());
    for (size_t I = 0; I < T.Abbrevs.size(); ++I) {
      const ReadelfAbbrev &RA = T.Abbrevs[I];
      const DWARFAbbreviationDeclaration &D = Set->declarations()[I];
      SCOPED_TRACE("abbreviation " + std::to_string(RA.Code));
      EXPECT_EQ(RA.Code, D.getCode());
      // Compares addresses, not contents: looking up a code must return the very element held at
      // this position in the set.
      EXPECT_EQ(&D, Set->getAbbreviationDeclaration(RA.Code));
      EXPECT_EQ(standardTagName(RA.Tag), TagString(D.getTag()));
      EXPECT_EQ(RA.HasChildren, D.hasChildren());
      ASSERT_EQ(RA.Attrs.size(), D.attributes().size());
      for (size_t J = 0; J < RA.Attrs.size(); ++J) {
        const AttributeSpec &S = D.attributes()[J];
        EXPECT_EQ(RA.Attrs[J].Attr, AttributeString(S.Attr));
        EXPECT_EQ(RA.Attrs[J].Form, FormEncodingString(S.Form));
        // Only DW_FORM_implicit_const keeps its value in the abbreviation table. Other forms have
        // no constant to compare.
        if (S.isImplicitConst()) {
          EXPECT_EQ(RA.Attrs[J].ImplicitConst, S.ImplicitConst);
        }
      }
    }
  }
}

// Works in two steps. Headers are compared while the parser moves through the section; rows are
// gathered across tables and compared at the end, because they are parsed from readelf's decoded
// listing as one flat list.
TEST_P(ReadelfCompare, LineTables) {
  std::vector<ReadelfLineHeader> WantHeaders = parseReadelfLineHeaders(readelf("rawline"));
  std::vector<ReadelfLineRow> WantRows = parseReadelfDecodedLine(readelf("decodedline"));
  ASSERT_FALSE(WantHeaders.empty());
  auto Obj = std::make_unique<ElfDWARFObject>(*File, Suffix);
  // Moving the unique_ptr below leaves the object where it is, so this reference stays valid for
  // as long as Ctx owns it.
  const ElfDWARFObject &View = *Obj;
  auto Ctx = makeContext(std::move(Obj));
  DWARFDataExtractor Data(View, View.getLineSection(), true, 8);
  DWARFDebugLine::SectionParser Parser(Data, *Ctx, Ctx->normal_units());
  auto Fail = [](Error E) { ADD_FAILURE() << toString(std::move(E)); };
  std::vector<ReadelfLineRow> Rows;
  size_t Table = 0;
  while (!Parser.done()) {
    // Stops if the parser finds more tables than readelf did; the count check after the loop
    // catches fewer.
    ASSERT_LT(Table, WantHeaders.size());
    const ReadelfLineHeader &W = WantHeaders[Table++];
    // Must be read before parseNext(), which moves the parser on to the following table.
    EXPECT_EQ(W.Offset, Parser.getOffset());
    std::string Listing;
    raw_string_ostream OS(Listing);
    DWARFDebugLine::LineTable LT = Parser.parseNext(Fail, Fail, &OS, true);
    const DWARFDebugLine::Prologue &P = LT.Prologue;
    SCOPED_TRACE("line table at " + plainHex(P.Offset));
    EXPECT_EQ(W.Length, P.TotalLength);
    EXPECT_EQ(W.Version, P.getVersion());
    // Optional because the header has this field only from DWARF 5 on. The maximum operations per
    // instruction, from DWARF 4 on, is treated the same way.
    if (W.AddressSize) {
      EXPECT_EQ(*W.AddressSize, P.getAddressSize());
    }
    EXPECT_EQ(W.PrologueLength, P.PrologueLength);
    EXPECT_EQ(W.MinInstLength, P.MinInstLength);
    if (W.MaxOpsPerInst) {
      EXPECT_EQ(*W.MaxOpsPerInst, P.MaxOpsPerInst);
    }
    EXPECT_EQ(W.DefaultIsStmt, P.DefaultIsStmt);
    EXPECT_EQ(W.LineBase, P.LineBase);
    EXPECT_EQ(W.LineRange, P.LineRange);
    EXPECT_EQ(W.OpcodeBase, P.OpcodeBase);
    // Rebuilt as a vector of unsigned so that the element types match. An opcode base of 13 goes
    // with 12 lengths, for opcodes 1 to 12.
    EXPECT_EQ(W.OpcodeArgs, std::vector<unsigned>(P.StandardOpcodeLengths.begin(),
                                                  P.StandardOpcodeLengths.end()));
    ASSERT_EQ(W.Dirs.size(), P.IncludeDirectories.size());
    for (size_t I = 0; I < W.Dirs.size(); ++I)
      EXPECT_EQ(W.Dirs[I], P.getString(P.IncludeDirectories[I]).value_or("<none>"));
    ASSERT_EQ(W.Files.size(), P.FileNames.size());
    for (size_t I = 0; I < W.Files.size(); ++I) {
      EXPECT_EQ(W.Files[I].Name, P.getString(P.FileNames[I].Name).value_or("<none>"));
      EXPECT_EQ(W.Files[I].Dir, P.FileNames[I].DirIdx);
    }
    // The listing names the header, the files and every row.
    EXPECT_NE(Listing.find("Line table at offset"), std::string::npos);
    if (!LT.Rows.empty()) {
      EXPECT_NE(Listing.find("DW_LNE_end_sequence"), std::string::npos);
    }
    // File numbers start at 0 in DWARF 5 and at 1 before it. File 1 is therefore FileNames[1] in a
    // version 5 table and FileNames[0] in a version 4 one.
    const size_t FirstFile = P.getVersion() >= 5 ? 0 : 1;
    for (const DWARFDebugLine::Row &R : LT.Rows) {
      ReadelfLineRow Row;
      // The lower bound is tested first, since file 0 in an older table would wrap in the unsigned
      // subtraction. A number outside the table leaves the name empty.
      if (R.File >= FirstFile && R.File - FirstFile < P.FileNames.size())
        Row.File = std::string(P.getString(P.FileNames[R.File - FirstFile].Name).value_or(""));
      // readelf prints "-" as the line of an end-of-sequence row, so the line keeps its default
      // here, and the statement mark is cleared below. The end of a sequence is compared through
      // these fields, not through a flag of its own.
      if (!R.EndSequence)
        Row.Line = R.Line;
      Row.Address = R.Address;
      Row.IsStmt = R.IsStmt && !R.EndSequence;
      Rows.push_back(Row);
    }
  }
  EXPECT_EQ(WantHeaders.size(), Table);
  // A split part's line table names files only.
  if (!Dwo) {
    EXPECT_GT(Rows.size(), 10u);
  }
  ASSERT_EQ(WantRows.size(), Rows.size());
  for (size_t I = 0; I < Rows.size(); ++I) {
    SCOPED_TRACE("row " + std::to_string(I));
    EXPECT_EQ(WantRows[I].Address, Rows[I].Address);
    EXPECT_EQ(WantRows[I].Line, Rows[I].Line);
    EXPECT_EQ(WantRows[I].IsStmt, Rows[I].IsStmt);
    // Only the last path component counts, so "src/a.c" and "a.c" agree however much of the path
    // each side gives.
    EXPECT_EQ(baseName(WantRows[I].File), baseName(Rows[I].File));
  }
}

// The parameter itself becomes the last part of the test name, so fixture names must be unique and
// use only letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Gcc, ReadelfCompare, ::testing::ValuesIn(fixtureNames()),
                         [](const ::testing::TestParamInfo<std::string> &I) { return I.param; });

} // namespace
