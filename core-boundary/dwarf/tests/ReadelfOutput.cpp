/*
 * Runs shell commands and turns the text of readelf's debug dumps into plain structures that tests
 * can compare. The parsers share one pattern: split the text into lines, recognise a line by its
 * shape, and attach it to the most recently opened section, unit, entry or table, which is the
 * last element of a vector. The order of lines therefore carries the structure, and lines that
 * come before their owner are dropped. Unrecognised lines are skipped without an error, so
 * unexpected text shows up as missing or empty results that the caller has to check.
 */
#include "ReadelfOutput.h"

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <cctype>
#include <sstream>

namespace vorn::dwarf::test {

// Collects standard output only. If the pipe cannot be opened the result is empty, and the exit
// status is not part of the result, so a caller can judge a run only by its text.
std::string runCommand(const std::string &Command) {
  std::string Out;
  FILE *P = ::popen(Command.c_str(), "r");
  if (!P)
    return Out;
  char Buf[65536];
  size_t N;
  // Appends by count rather than as a C string, so zero bytes in the output are kept. A count of 0
  // means end of output or a read error.
  while ((N = std::fread(Buf, 1, sizeof(Buf), P)) > 0)
    Out.append(Buf, N);
  ::pclose(P);
  return Out;
}

// A bare name, to be found through the search path of whatever runs it.
std::string readelfPath() { return "readelf"; }

namespace {
// Base 0 lets the prefix decide: "0x10" is 16 and "10" is 10. Hexadecimal printed without a prefix
// must not come through here, and text that is not a number gives 0.
uint64_t num(const std::string &S) { return std::strtoull(S.c_str(), nullptr, 0); }

// Blank lines are kept as empty strings, but a final newline adds none: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> lines(const std::string &Text) {
  std::vector<std::string> L;
  std::istringstream In(Text);
  std::string Line;
  while (std::getline(In, Line))
    L.push_back(Line);
  return L;
}

/// The text of a name column: "(indirect line string, offset: 0x8): a.c" -> "a.c".
std::string stripIndirect(const std::string &S) {
  if (S.rfind("(indirect", 0) == 0 || S.rfind("(indexed", 0) == 0 ||
      S.rfind("(offset", 0) == 0 || S.rfind("(index", 0) == 0) {
    size_t P = S.find("): ");
    if (P != std::string::npos)
      return S.substr(P + 3);
  }
  return S;
}
} // namespace

std::vector<ReadelfInfoSection> parseReadelfInfo(const std::string &Text) {
  static const std::regex SectionRe(R"(^Contents of the (\.debug_\w+) section:)");
  static const std::regex UnitRe(R"(^\s+Compilation Unit @ offset (\w+):)");
  // Splits "Length: 0x1a4 (32-bit)" into the key, the first word "0x1a4" and the rest, which is
  // needed to tell the 32-bit and 64-bit formats apart.
  static const std::regex FieldRe(R"(^\s+(Length|Version|Unit Type|Abbrev Offset|)"
                                  R"(Pointer Size|Signature|Type Offset):\s+(\S+)(.*)$)");
  // Reads "<1><2e>: Abbrev Number: 3 (DW_TAG_base_type)" as depth 1, offset 0x2e, code 3 and the
  // tag. The tag is optional because null entries are printed without one; theirs stays empty.
  static const std::regex DieRe(R"(^\s*<(\d+)><([0-9a-f]+)>: Abbrev Number: (\d+)(?: \((\S+)\))?)");
  static const std::regex AttrRe(R"(^\s+<([0-9a-f]+)>\s+(DW_AT_\S+?)\s*: ?(.*)$)");
  std::vector<ReadelfInfoSection> Sections;
  // Holds iterators into the current line, so groups are copied out before the next search
  // overwrites them.
  std::smatch M;
  for (const std::string &L : lines(Text)) {
    if (std::regex_search(L, M, SectionRe)) {
      Sections.push_back({M[1], {}});
    } else if (Sections.empty()) {
      continue;
    } else if (std::regex_search(L, M, UnitRe)) {
      ReadelfUnit U;
      U.Offset = num(M[1]);
      Sections.back().Units.push_back(U);
    } else if (Sections.back().Units.empty()) {
      continue;
    } else if (std::regex_search(L, M, DieRe)) {
      ReadelfDIE D;
      D.Depth = static_cast<unsigned>(num(M[1]));
      // Offsets in angle brackets are hexadecimal without a 0x prefix, so the base is given
      // explicitly instead of using num().
      D.Offset = std::strtoull(M[2].str().c_str(), nullptr, 16);
      D.AbbrevCode = num(M[3]);
      D.Tag = M[4];
      Sections.back().Units.back().DIEs.push_back(D);
    } else if (std::regex_search(L, M, AttrRe)) {
      ReadelfUnit &U = Sections.back().Units.back();
      if (U.DIEs.empty())
        continue;
      ReadelfAttr A;
      A.Offset = std::strtoull(M[1].str().c_str(), nullptr, 16);
      A.Name = M[2];
      A.Value = M[3];
      size_t Close = A.Value.find(") ");
      // Moves a leading form name out of the value. In "(data1) 4" the first character outside the
      // allowed set is the parenthesis at 6, which is also where ") " was found, so the form is
      // DW_FORM_data1 and the value "4". In "(offset: 0x1f): main" the colon comes first, so the
      // text stays whole.
      if (!A.Value.empty() && A.Value[0] == '(' && Close != std::string::npos &&
          A.Value.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_", 1) == Close) {
        A.Form = "DW_FORM_" + A.Value.substr(1, Close - 1);
        A.Value = A.Value.substr(Close + 2);
      }
      U.DIEs.back().Attrs.push_back(A);
    } else if (std::regex_search(L, M, FieldRe)) {
      ReadelfUnit &U = Sections.back().Units.back();
      std::string F = M[1], V = M[2], Rest = M[3];
      if (F == "Length") {
        U.Length = num(V);
        U.Is64 = Rest.find("64-bit") != std::string::npos;
      } else if (F == "Version") {
        U.Version = static_cast<unsigned>(num(V));
      } else if (F == "Unit Type") {
        U.UnitType = V;
      } else if (F == "Abbrev Offset") {
        U.AbbrevOffset = num(V);
      } else if (F == "Pointer Size") {
        U.PointerSize = static_cast<unsigned>(num(V));
      } else if (F == "Signature") {
        U.Signature = num(V);
      } else if (F == "Type Offset") {
        U.TypeOffset = num(V);
      }
    }
  }
  return Sections;
}

std::vector<ReadelfAbbrevTable> parseReadelfAbbrev(const std::string &Text) {
  static const std::regex TableRe(R"(^\s+Number TAG \((\w+)\))");
  static const std::regex AbbrevRe(R"(^\s+(\d+)\s+(\S+)\s+\[(has|no) children\])");
  // The pair of zeros that ends an attribute list is printed as "DW_AT value: 0", which lacks the
  // underscore and so does not match. The optional number after the form is the implicit constant.
  static const std::regex AttrRe(R"(^\s+(DW_AT_\S+)\s+(DW_FORM_[A-Za-z0-9_]+)(?:: (-?\d+))?\s*$)");
  std::vector<ReadelfAbbrevTable> Tables;
  std::smatch M;
  for (const std::string &L : lines(Text)) {
    if (std::regex_search(L, M, TableRe)) {
      Tables.push_back({num(M[1]), {}});
    } else if (Tables.empty()) {
      continue;
    } else if (std::regex_search(L, M, AbbrevRe)) {
      ReadelfAbbrev A;
      A.Code = num(M[1]);
      A.Tag = M[2];
      A.HasChildren = M[3] == "has";
      Tables.back().Abbrevs.push_back(A);
    } else if (std::regex_search(L, M, AttrRe) && !Tables.back().Abbrevs.empty()) {
      ReadelfAbbrevAttr A{M[1], M[2], std::nullopt};
      // Set only when a number was printed, which keeps a missing constant distinct from a
      // constant of 0.
      if (M[3].matched)
        A.ImplicitConst = std::strtoll(M[3].str().c_str(), nullptr, 10);
      Tables.back().Abbrevs.back().Attrs.push_back(A);
    }
  }
  return Tables;
}

std::vector<ReadelfLineHeader> parseReadelfLineHeaders(const std::string &Text) {
  // Accepts a key and a single word up to the end of the line, such as "  Line Base: -5". The key
  // may not contain digits, so a table row, which starts with its entry number, is never taken for
  // a field.
  static const std::regex FieldRe(R"(^  ([A-Za-z_' ()]+?):\s+(-?\w+)\s*$)");
  static const std::regex OpcodeRe(R"(^  Opcode (\d+) has (\d+) args?)");
  static const std::regex DirTableRe(R"(^ The Directory Table)");
  static const std::regex FileTableRe(R"(^ The File Name Table)");
  static const std::regex StatementsRe(R"(^ (Line Number Statements|No Line Number Statements))");
  enum { None, Dirs, Files } State = None;
  bool V5 = false;
  std::vector<ReadelfLineHeader> Headers;
  std::smatch M;
  for (const std::string &L : lines(Text)) {
    if (std::regex_search(L, M, FieldRe)) {
      std::string F = M[1], V = M[2];
      // The offset is the first field of a header, so it opens a new one and closes a table left
      // open by the previous one.
      if (F == "Offset") {
        Headers.push_back({});
        Headers.back().Offset = num(V);
        State = None;
        continue;
      }
      if (Headers.empty())
        continue;
      // Keys not listed here are ignored. The line base is read as signed decimal because it is
      // often negative.
      ReadelfLineHeader &H = Headers.back();
      if (F == "Length")
        H.Length = num(V);
      else if (F == "DWARF Version")
        H.Version = static_cast<unsigned>(num(V)), V5 = H.Version >= 5;
      else if (F == "Address size (bytes)")
        H.AddressSize = static_cast<unsigned>(num(V));
      else if (F == "Prologue Length")
        H.PrologueLength = num(V);
      else if (F == "Minimum Instruction Length")
        H.MinInstLength = static_cast<unsigned>(num(V));
      else if (F == "Maximum Ops per Instruction")
        H.MaxOpsPerInst = static_cast<unsigned>(num(V));
      else if (F == "Initial value of 'is_stmt'")
        H.DefaultIsStmt = static_cast<unsigned>(num(V));
      else if (F == "Line Base")
        H.LineBase = static_cast<int>(std::strtol(V.c_str(), nullptr, 10));
      else if (F == "Line Range")
        H.LineRange = static_cast<unsigned>(num(V));
      else if (F == "Opcode Base")
        H.OpcodeBase = static_cast<unsigned>(num(V));
      continue;
    }
    if (Headers.empty())
      continue;
    ReadelfLineHeader &H = Headers.back();
    if (std::regex_search(L, M, OpcodeRe)) {
      H.OpcodeArgs.push_back(static_cast<unsigned>(num(M[2])));
    } else if (std::regex_search(L, M, DirTableRe)) {
      State = Dirs;
    } else if (std::regex_search(L, M, FileTableRe)) {
      State = Files;
    } else if (std::regex_search(L, M, StatementsRe) || L.empty()) {
      // A blank line leaves the state alone; only the heading of the statements part ends the
      // table.
      if (!L.empty())
        State = None;
    } else if (State != None && L.size() > 2 && L[0] == ' ' && L[1] == ' ' &&
               std::isdigit(static_cast<unsigned char>(L[2]))) {
      std::vector<std::string> Cols;
      std::string Rest = L.substr(2);
      size_t Tab;
      while ((Tab = Rest.find('\t')) != std::string::npos) {
        Cols.push_back(Rest.substr(0, Tab));
        Rest = Rest.substr(Tab + 1);
      }
      Cols.push_back(Rest);
      // Wide output puts each value's form in a column of its own.
      std::erase_if(Cols, [](const std::string &C) {
        // Matches "(udata)" but not "(indirect line string, offset: 0x8): a.c", which has spaces
        // and does not end in a parenthesis. The form columns must go before the indexing below,
        // so that column 1 is the directory whether or not forms were printed.
        return C.size() > 2 && C.front() == '(' && C.back() == ')' &&
               C.find(' ') == std::string::npos;
      });
      if (State == Dirs && Cols.size() >= 2) {
        H.Dirs.push_back(stripIndirect(Cols.back()));
      } else if (State == Files && Cols.size() >= 3) {
        ReadelfLineFile F;
        F.Dir = num(Cols[1]);
        F.Name = stripIndirect(Cols.back());
        H.Files.push_back(F);
      }
      (void)V5;
    }
  }
  return Headers;
}

// Recognises rows by shape alone: "a.c 12 0x40 1 x" is file, line, address, view and statement
// mark, where the last two may be absent. Captions and headings fail the token count or the checks
// on line and address.
std::vector<ReadelfLineRow> parseReadelfDecodedLine(const std::string &Text) {
  std::vector<ReadelfLineRow> Rows;
  for (const std::string &L : lines(Text)) {
    std::istringstream In(L);
    std::vector<std::string> T;
    std::string W;
    while (In >> W)
      T.push_back(W);
    if (T.size() < 3 || T.size() > 5)
      continue;
    bool LineOk = T[1] == "-" || std::isdigit(static_cast<unsigned char>(T[1][0]));
    // Address zero is accepted as a bare "0", without the prefix that other addresses need.
    bool AddrOk = T[2] == "0" || T[2].rfind("0x", 0) == 0;
    if (!LineOk || !AddrOk)
      continue;
    ReadelfLineRow R;
    R.File = T[0];
    // A dash marks the end of a sequence, and the line then keeps its default.
    if (T[1] != "-")
      R.Line = num(T[1]);
    R.Address = num(T[2]);
    // Looks for the mark in either remaining column, because it moves when the view number is
    // absent. The view number itself is not kept.
    for (size_t I = 3; I < T.size(); ++I)
      if (T[I] == "x")
        R.IsStmt = true;
    Rows.push_back(R);
  }
  return Rows;
}

} // namespace vorn::dwarf::test
