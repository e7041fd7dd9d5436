/*
 * Runs readelf as a child process and turns the text of its dumps into structs. Each parser goes
 * through the text once, line by line, and the nested ones attach a line to the newest section,
 * unit, table or header, so they depend on the order in which readelf prints. Lines that fit no
 * pattern are skipped without an error, so a change in readelf's format shows up as missing
 * entries.
 */
#include "vorn/testing/Readelf.h"

#include "vorn/testing/RunProgram.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace vorn::testing {

bool haveReadelf() { return !findProgram("readelf").empty(); }

std::optional<std::string> runReadelf(const std::vector<std::string> &Args,
                                      const std::string &File) {
  // Searched once per process, so a later change of PATH has no effect here, while haveReadelf()
  // searches on each call.
  static const std::string Readelf = findProgram("readelf");
  if (Readelf.empty())
    return std::nullopt;
  ScratchDir Scratch;
  std::vector<std::string> All = Args;
  All.push_back(File);
  RunResult R = runProgram(Readelf, All, Scratch);
  if (R.Status != 0)
    return std::nullopt;
  // R.Out is a member, which a plain return would copy; the move avoids that for large dumps.
  return std::move(R.Out);
}

namespace {
// Base 0 takes the base from the prefix, so "0x1f" and "31" both give 31. Parsing stops at the
// first character that does not fit, which lets callers pass text with a note behind the number;
// text without a number gives 0.
uint64_t num(const std::string &S) { return std::strtoull(S.c_str(), nullptr, 0); }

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
  // rfind with position 0 matches only at the start of the string. When no "): " follows, the text
  // is returned whole.
  if (S.rfind("(indirect", 0) == 0 || S.rfind("(indexed", 0) == 0 ||
      S.rfind("(offset", 0) == 0 || S.rfind("(index", 0) == 0) {
    size_t P = S.find("): ");
    if (P != std::string::npos)
      return S.substr(P + 3);
  }
  return S;
}
} // namespace

namespace {
std::string trimLeft(const std::string &S) {
  size_t P = S.find_first_not_of(" \t");
  return P == std::string::npos ? std::string() : S.substr(P);
}

bool startsWith(const std::string &S, const std::string &Prefix) {
  // compare cuts its range to the length of S, so a string shorter than Prefix is simply unequal.
  return S.compare(0, Prefix.size(), Prefix) == 0;
}

/// The value after "<Name>:" and spaces, when S (trimmed) starts with Name.
bool field(const std::string &S, const std::string &Name, std::string &Value) {
  // The colon belongs to the match, so a longer label that merely begins with Name is not taken
  // for it.
  if (!startsWith(S, Name + ":"))
    return false;
  Value = trimLeft(S.substr(Name.size() + 1));
  return true;
}

/// Reads "<digits>" at S[Pos]; moves Pos past the '>'.
bool bracketed(const std::string &S, size_t &Pos, int Base, uint64_t &V) {
  // Pos and V change only on success, so calls can be chained. On "<1><2d>" a first call in base
  // 10 gives 1 and moves Pos to 3, and a second in base 16 gives 45.
  if (Pos >= S.size() || S[Pos] != '<')
    return false;
  size_t End = S.find('>', Pos);
  if (End == std::string::npos || End == Pos + 1)
    return false;
  std::string Digits = S.substr(Pos + 1, End - Pos - 1);
  // strtoull would accept signs, spaces and trailing text, so the digits are checked first; hex
  // digits have to be lowercase.
  if (Digits.find_first_not_of(Base == 16 ? "0123456789abcdef" : "0123456789") !=
      std::string::npos)
    return false;
  V = std::strtoull(Digits.c_str(), nullptr, Base);
  Pos = End + 1;
  return true;
}
} // namespace

std::vector<ReadelfInfoSection> parseReadelfInfo(const std::string &Text) {
  std::vector<ReadelfInfoSection> Sections;
  for (const std::string &Raw : lines(Text)) {
    std::string L = trimLeft(Raw);
    std::string V;
    // Tested on the untrimmed line, so a heading has to begin in the first column. "Contents of
    // the .debug_info section:" gives ".debug_info".
    if (startsWith(Raw, "Contents of the .debug_")) {
      size_t Start = std::string("Contents of the ").size();
      Sections.push_back({Raw.substr(Start, Raw.find(' ', Start) - Start), {}});
      continue;
    }
    // Text before the first section heading has nothing to belong to; the same goes below for
    // lines before a section's first unit.
    if (Sections.empty())
      continue;
    if (startsWith(L, "Compilation Unit @ offset ")) {
      ReadelfUnit U;
      U.Offset = num(L.substr(std::string("Compilation Unit @ offset ").size()));
      Sections.back().Units.push_back(U);
      continue;
    }
    if (Sections.back().Units.empty())
      continue;
    ReadelfUnit &U = Sections.back().Units.back();
    size_t Pos = 0;
    uint64_t A = 0, B = 0;
    // An entry line opens with two bracketed numbers, a decimal depth and a hex offset, while an
    // attribute line has only one. Asking for both tells the two apart.
    if (bracketed(L, Pos, 10, A) && bracketed(L, Pos, 16, B)) {
      // " <depth><offset>: Abbrev Number: N (TAG)"
      const std::string Marker = ": Abbrev Number: ";
      if (L.compare(Pos, Marker.size(), Marker) != 0)
        continue;
      ReadelfDIE D;
      D.Depth = static_cast<unsigned>(A);
      D.Offset = B;
      std::string Rest = L.substr(Pos + Marker.size());
      D.AbbrevCode = num(Rest);
      // A null entry prints no tag in parentheses, which leaves Tag empty.
      size_t Open = Rest.find(" (");
      if (Open != std::string::npos)
        D.Tag = Rest.substr(Open + 2, Rest.find(')', Open) - Open - 2);
      U.DIEs.push_back(D);
      continue;
    }
    // The entry test may already have read the attribute's offset as a decimal depth and moved
    // Pos. The line is read again from its start in base 16, so "<10>" becomes offset 16.
    Pos = 0;
    if (bracketed(L, Pos, 16, A)) {
      // "<offset>   DW_AT_name        : value"
      std::string Rest = trimLeft(L.substr(Pos));
      if (!startsWith(Rest, "DW_AT_") || U.DIEs.empty())
        continue;
      size_t NameEnd = Rest.find_first_of(" :");
      // Starting at the end of the name finds the first colon, so further colons stay in the
      // value. Without a space or colon NameEnd is npos, and this search fails as well.
      size_t Colon = Rest.find(':', NameEnd);
      if (Colon == std::string::npos)
        continue;
      ReadelfAttr At;
      At.Offset = A;
      At.Name = Rest.substr(0, NameEnd);
      At.Value = Rest.substr(Colon + 1);
      if (!At.Value.empty() && At.Value[0] == ' ')
        At.Value.erase(0, 1);
      // "(form) value", the separator a space or a tab.
      size_t Close = At.Value.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_", 1);
      // A value may itself begin with a parenthesis, so a form needs a single word, its ')' and
      // then a separator. "(data1) 12" gives DW_FORM_data1 and "12", whereas "(indirect string,
      // offset: 0x0): x" breaks off at the first space and stays whole.
      if (!At.Value.empty() && At.Value[0] == '(' && Close != std::string::npos &&
          At.Value[Close] == ')' && Close + 1 < At.Value.size() &&
          (At.Value[Close + 1] == ' ' || At.Value[Close + 1] == '\t')) {
        At.Form = "DW_FORM_" + At.Value.substr(1, Close - 1);
        At.Value = At.Value.substr(Close + 2);
      }
      U.DIEs.back().Attrs.push_back(At);
      continue;
    }
    if (field(L, "Length", V)) {
      U.Length = num(V);
      // The size note follows the number: "0x4a (32-bit)" gives a length of 74 and leaves Is64
      // false.
      U.Is64 = V.find("64-bit") != std::string::npos;
    } else if (field(L, "Version", V)) {
      U.Version = static_cast<unsigned>(num(V));
    } else if (field(L, "Unit Type", V)) {
      // Cuts off the code after the name: "DW_UT_compile (1)" gives "DW_UT_compile".
      U.UnitType = V.substr(0, V.find(' '));
    } else if (field(L, "Abbrev Offset", V)) {
      U.AbbrevOffset = num(V);
    } else if (field(L, "Pointer Size", V)) {
      U.PointerSize = static_cast<unsigned>(num(V));
    } else if (field(L, "Signature", V)) {
      U.Signature = num(V);
    } else if (field(L, "Type Offset", V)) {
      U.TypeOffset = num(V);
    }
  }
  return Sections;
}

std::vector<ReadelfAbbrevTable> parseReadelfAbbrev(const std::string &Text) {
  std::vector<ReadelfAbbrevTable> Tables;
  for (const std::string &Raw : lines(Text)) {
    std::string L = trimLeft(Raw);
    if (startsWith(L, "Number TAG (")) {
      // num stops at the closing parenthesis, so "0x0)" gives 0.
      Tables.push_back({num(L.substr(std::string("Number TAG (").size())), {}});
      continue;
    }
    if (Tables.empty() || L.empty())
      continue;
    std::istringstream In(L);
    std::string First, Second;
    In >> First >> Second;
    // A digit and a tag open a new abbreviation; attribute lines then go to the newest one. The
    // line that ends an attribute list starts with "DW_AT value", which lacks the underscore after
    // DW_AT and so is not stored.
    if (std::isdigit(static_cast<unsigned char>(First[0])) && startsWith(Second, "DW_TAG_")) {
      ReadelfAbbrev A;
      A.Code = num(First);
      A.Tag = Second;
      A.HasChildren = L.find("[has children]") != std::string::npos;
      Tables.back().Abbrevs.push_back(A);
    } else if (startsWith(First, "DW_AT_") && startsWith(Second, "DW_FORM_") &&
               !Tables.back().Abbrevs.empty()) {
      ReadelfAbbrevAttr A{First, Second, std::nullopt};
      // An implicit constant is printed behind its form, as in "DW_FORM_implicit_const: -3". The
      // colon is taken off the form, and the number is read as signed.
      if (A.Form.back() == ':') {
        A.Form.pop_back();
        std::string Const;
        In >> Const;
        A.ImplicitConst = std::strtoll(Const.c_str(), nullptr, 10);
      }
      Tables.back().Abbrevs.back().Attrs.push_back(A);
    }
  }
  return Tables;
}

std::vector<ReadelfLineHeader> parseReadelfLineHeaders(const std::string &Text) {
  // Directory and file rows look alike, so State remembers which table heading came last.
  enum { None, Dirs, Files } State = None;
  std::vector<ReadelfLineHeader> Headers;
  for (const std::string &L : lines(Text)) {
    std::string T = trimLeft(L);
    std::string V;
    // An indented "Offset:" line opens a new header, and the fields after it go to that one. State
    // is reset so that rows are not read as part of the previous header's table.
    if (startsWith(L, "  ") && field(T, "Offset", V)) {
      Headers.push_back({});
      Headers.back().Offset = num(V);
      State = None;
      continue;
    }
    if (Headers.empty())
      continue;
    ReadelfLineHeader &H = Headers.back();
    if (field(T, "Length", V)) {
      H.Length = num(V);
    } else if (field(T, "DWARF Version", V)) {
      H.Version = static_cast<unsigned>(num(V));
    } else if (field(T, "Address size (bytes)", V)) {
      H.AddressSize = static_cast<unsigned>(num(V));
    } else if (field(T, "Prologue Length", V)) {
      H.PrologueLength = num(V);
    } else if (field(T, "Minimum Instruction Length", V)) {
      H.MinInstLength = static_cast<unsigned>(num(V));
    } else if (field(T, "Maximum Ops per Instruction", V)) {
      H.MaxOpsPerInst = static_cast<unsigned>(num(V));
    } else if (field(T, "Initial value of 'is_stmt'", V)) {
      H.DefaultIsStmt = static_cast<unsigned>(num(V));
    } else if (field(T, "Line Base", V)) {
      // The line base can be negative, so it is read as signed and not through num.
      H.LineBase = static_cast<int>(std::strtol(V.c_str(), nullptr, 10));
    } else if (field(T, "Line Range", V)) {
      H.LineRange = static_cast<unsigned>(num(V));
    } else if (field(T, "Opcode Base", V)) {
      H.OpcodeBase = static_cast<unsigned>(num(V));
    } else if (startsWith(T, "Opcode ") && T.find(" has ") != std::string::npos) {
      // Readelf lists the opcodes from 1 upwards, so OpcodeArgs[0] belongs to opcode 1. "Opcode 2
      // has 1 arg" adds a 1.
      H.OpcodeArgs.push_back(static_cast<unsigned>(num(T.substr(T.find(" has ") + 5))));
    } else if (startsWith(T, "The Directory Table")) {
      State = Dirs;
    } else if (startsWith(T, "The File Name Table")) {
      State = Files;
    } else if (startsWith(T, "Line Number Statements") ||
               startsWith(T, "No Line Number Statements")) {
      State = None;
    } else if (State != None && L.size() > 2 && L[0] == ' ' && L[1] == ' ' &&
               std::isdigit(static_cast<unsigned char>(L[2]))) {
      // Columns are separated by tabs, not spaces, because a name may contain spaces.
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
        // Drops "(line_strp)" but keeps "(indirect line string, offset: 0x8): a.c", which has
        // spaces and does not end in ')'. If form columns stayed, Cols[1] below could be a form
        // and not the directory number.
        return C.size() > 2 && C.front() == '(' && C.back() == ')' &&
               C.find(' ') == std::string::npos;
      });
      if (State == Dirs && Cols.size() >= 2) {
        H.Dirs.push_back(stripIndirect(Cols.back()));
      } else if (State == Files && Cols.size() >= 3) {
        ReadelfLineFile F;
        F.Dir = num(Cols[1]);
        // The name is the last column in each layout; before DWARF 5, time and size columns stand
        // between it and the directory.
        F.Name = stripIndirect(Cols.back());
        H.Files.push_back(F);
      }
    }
  }
  return Headers;
}

std::vector<std::string> parseReadelfStrOffsets(const std::string &Text) {
  // "       Index   Offset [String]" then "           0 00000000  printf".
  std::vector<std::string> Strings;
  bool InTable = false;
  for (const std::string &Raw : lines(Text)) {
    std::string L = trimLeft(Raw);
    if (startsWith(L, "Index")) {
      InTable = true;
      continue;
    }
    if (!InTable || L.empty() || !std::isdigit(static_cast<unsigned char>(L[0])))
      continue;
    std::istringstream In(L);
    uint64_t Index = 0;
    std::string Offset;
    In >> Index >> Offset;
    std::string Text;
    // Takes the rest of the line, so a string with spaces inside stays whole.
    std::getline(In, Text);
    Text = trimLeft(Text);
    // A position in Strings has to equal the printed index, so a row is kept only when its index
    // is the next one due. Rows that repeat an earlier index are dropped.
    if (Index != Strings.size())
      continue;
    Strings.push_back(Text);
  }
  return Strings;
}

std::vector<ReadelfLineRow> parseReadelfDecodedLine(const std::string &Text) {
  std::vector<ReadelfLineRow> Rows;
  for (const std::string &L : lines(Text)) {
    std::istringstream In(L);
    std::vector<std::string> T;
    std::string W;
    while (In >> W)
      T.push_back(W);
    // A row has a file name, a line, an address and up to two more columns.
    if (T.size() < 3 || T.size() > 5)
      continue;
    // Other text can also have three to five words, so the second has to be "-" or start with a
    // digit, and the third has to be "0" or start with "0x".
    bool LineOk = T[1] == "-" || std::isdigit(static_cast<unsigned char>(T[1][0]));
    bool AddrOk = T[2] == "0" || T[2].rfind("0x", 0) == 0;
    if (!LineOk || !AddrOk)
      continue;
    ReadelfLineRow R;
    R.File = T[0];
    if (T[1] != "-")
      R.Line = num(T[1]);
    R.Address = num(T[2]);
    // The statement mark may follow a view number, so both remaining columns are searched: "a.c 3
    // 0x10 1 x" sets IsStmt just as "a.c 3 0x10 x" does.
    for (size_t I = 3; I < T.size(); ++I)
      if (T[I] == "x")
        R.IsStmt = true;
    Rows.push_back(R);
  }
  return Rows;
}

} // namespace vorn::testing
