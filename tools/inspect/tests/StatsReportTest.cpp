// The statistics report: notes, header, rows in name order, TOTAL, the cost
// formula, number styles and the extra counters, in both formats.
#include "InspectTestSupport.h"

#include "vorn/cas/TreeSchema.h"
#include "vorn/inspect/StatsCollector.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace vorn;
using namespace vorn::cas;
using namespace vorn::inspect::testing;
using mccasformats::v1::BlockKind;

namespace {

// Runs the whole path, from proxies through collectPostOrder and visitPostOrder to printStats,
// with a fresh collector per call. Calling it twice on the same store therefore gives two
// independent reports that can be compared between formats.
std::string report(ObjectStore &CAS, const std::vector<ObjectRef> &Tops,
                   StatsCollector::FormatType Format) {
  std::vector<ObjectProxy> TopLevel;
  for (ObjectRef R : Tops)
    TopLevel.push_back(cantFail(CAS.getProxy(R)));
  StatsCollector Collector(CAS, Format);
  ExitOnError ExitOnErr("stats test: ");
  Collector.visitPostOrder(ExitOnErr, Collector.collectPostOrder(ExitOnErr, TopLevel));
  std::string Out;
  raw_string_ostream OS(Out);
  Collector.printStats(TopLevel, OS);
  return Out;
}

// Pads but never cuts: left("TOTAL", 22) adds 17 blanks, while a string of W or more characters
// comes back unchanged.
std::string left(std::string S, size_t W) {
  return S.size() < W ? S + std::string(W - S.size(), ' ') : S;
}
std::string right(std::string S, size_t W) {
  return S.size() < W ? std::string(W - S.size(), ' ') + S : S;
}

/// A pretty row from already formatted cells.
std::string prettyRow(const std::string &Name, const std::vector<std::string> &Cells) {
  std::string L = left(Name, 22);
  // Cells alternate between a value, 10 wide, and its percentage, 7 wide, each after one blank.
  // Ten cells make 22 + 5 * (11 + 8) = 117 characters. The header passes "" in the percentage
  // places so that its titles stand over the values.
  for (size_t I = 0; I < Cells.size(); ++I)
    L += " " + right(Cells[I], I % 2 == 0 ? 10 : 7);
  return L + "\n";
}

// Five lines, which with the two header lines put the first kind at index 7 of a split pretty
// report. The tests below count on that.
const std::string Notes = "  => Note: 'Parents' counts incoming edges\n"
                          "  => Note: 'Children' counts outgoing edges (to sub-objects)\n"
                          "  => Note: HashSize = 32B\n"
                          "  => Note: PtrSize  = 8B\n"
                          "  => Note: Cost     = Count*HashSize + PtrSize*Children + Data\n";
const std::string Header =
    prettyRow("Kind",
              {"Count", "", "Parents", "", "Children", "", "Data (B)", "", "Cost (B)", ""}) +
    prettyRow("====",
              {"=====", "", "=======", "", "========", "", "========", "", "========", ""});

TEST(StatsReport, PrettyTableAndCostFormula) {
  auto CAS = createInMemoryCAS();
  // The three references from A to B are three edges but one more object. The data is 3 + 97
  // bytes. With a single kind, its row and TOTAL hold the same numbers and every share is 100%.
  ObjectRef B = storeOrDie(*CAS, "bbb");
  ObjectRef A = storeOrDie(*CAS, std::string(97, 'a'), {B, B, B});
  // Count 2, Children 3, Data 100: cost 2*32 + 8*3 + 100 = 188.
  std::string Row = prettyRow("builtin:node", {"2", "100.00%", "3", "100.00%", "3", "100.00%",
                                               "100", "100.00%", "188", "100.00%"});
  std::string Total = prettyRow("TOTAL", {"2", "100.00%", "3", "100.00%", "3", "100.00%", "100",
                                          "100.00%", "188", "100.00%"});
  EXPECT_EQ(report(*CAS, {A}, StatsCollector::Pretty), Notes + Header + Row + Total);
  // Both header lines end in eight blanks.
  EXPECT_EQ(Header.substr(Header.find('\n') - 8, 9), std::string(8, ' ') + "\n");
  // The CSV form has the same numbers without notes, separator row, padding or percentages.
  EXPECT_EQ(report(*CAS, {A}, StatsCollector::CSV),
            "Kind, Count, Parents, Children, Data (B), Cost (B)\n"
            "builtin:node, 2, 3, 3, 100, 188\n"
            "TOTAL, 2, 3, 3, 100, 188\n");
}

TEST(StatsReport, RowsInNameOrderTotalsAndCounters) {
  auto CAS = createInMemoryCAS();
  mccasformats::v1::MCSchema Schema(*CAS);
  TreeSchema Trees(*CAS);
  // Each payload sets one expected number: 1234566 bytes plus the kind byte for the data column, 3
  // bytes for atom-ref-size and 5 for sec-ref-size. The kind byte is not part of the two counters.
  ObjectRef Data = storeBlock(*CAS, BlockKind::Data, std::string(1234566, 'x'));
  ObjectRef Atom = storeBlock(*CAS, BlockKind::Atom, std::string(3, '\0'), {Data});
  ObjectRef Sec = storeBlock(*CAS, BlockKind::Section, std::string(5, '\0'), {Atom});
  ObjectRef Root = storeRoot(*CAS, Schema, "t", {Sec});
  ObjectRef Tree =
      cantFail(Trees.create(std::vector<NamedTreeEntry>{
          NamedTreeEntry(Root, TreeEntryKind::Regular, "a.o")})).getRef();

  std::vector<std::string> Lines = splitLines(report(*CAS, {Tree}, StatsCollector::Pretty));
  // Notes, header, six kinds, TOTAL, an empty line, two counters.
  ASSERT_EQ(Lines.size(), 5u + 2 + 6 + 1 + 1 + 2);
  // Indexes 7 to 12 are the kinds and 13 is TOTAL. TOTAL must stay last although its capitals
  // would sort before the lowercase kind names.
  std::vector<std::string> Names;
  for (size_t I = 7; I < 14; ++I)
    Names.push_back(Lines[I].substr(0, Lines[I].find(' ')));
  EXPECT_EQ(Names, (std::vector<std::string>{"builtin:node", "builtin:tree", "mc:assembler",
                                             "mc:atom", "mc:data", "mc:section", "TOTAL"}));
  // The data block's 1 + 1234566 bytes, grouped.
  EXPECT_NE(Lines[11].find(" 1,234,567 "), std::string::npos) << Lines[11];
  // No tiny object: that counter is left out.
  EXPECT_EQ(Lines[14], "");
  // A counter row uses the name column and the first value column, and has no percentage.
  EXPECT_EQ(Lines[15], left("sec-ref-size", 22) + " " + right("5", 10));
  EXPECT_EQ(Lines[16], left("atom-ref-size", 22) + " " + right("3", 10));

  std::vector<std::string> CSV = splitLines(report(*CAS, {Tree}, StatsCollector::CSV));
  ASSERT_EQ(CSV.size(), 1u + 6 + 1 + 1 + 2);
  EXPECT_EQ(CSV[0], "Kind, Count, Parents, Children, Data (B), Cost (B)");
  // The header is row 0, so mc:data, fifth by name, is row 5. The 27 characters stop just before
  // the cost, which the loop below checks.
  EXPECT_EQ(CSV[5].substr(0, 27), "mc:data, 1, 1, 0, 1234567, ");
  EXPECT_EQ(CSV[8], "");
  EXPECT_EQ(CSV[9], "sec-ref-size, 5");
  EXPECT_EQ(CSV[10], "atom-ref-size, 3");

  // TOTAL is the sum of the kinds, column by column, and each cost follows
  // the formula.
  uint64_t Sums[5] = {0, 0, 0, 0, 0};
  // Rows 1 to 6 are added up before row 7, TOTAL, is compared with the sums, so the order of the
  // rows matters here.
  for (size_t I = 1; I <= 7; ++I) {
    unsigned long V[5];
    const std::string &Row = CSV[I];
    // Parsing starts after the first comma, which skips the name. The assertion stops the test
    // unless all five numbers were read, so V is never used unset.
    ASSERT_EQ(std::sscanf(Row.substr(Row.find(',') + 1).c_str(), " %lu, %lu, %lu, %lu, %lu",
                          &V[0], &V[1], &V[2], &V[3], &V[4]),
              5)
        << Row;
    // The formula is linear, so it holds for TOTAL as well as for each kind. For mc:data it gives
    // 32 * 1 + 8 * 0 + 1234567 = 1234599.
    EXPECT_EQ(V[4], 32 * V[0] + 8 * V[2] + V[3]) << Row;
    for (int J = 0; J < 5; ++J) {
      if (I < 7)
        Sums[J] += V[J];
      else
        EXPECT_EQ(V[J], Sums[J]) << "TOTAL column " << J;
    }
  }
}

TEST(StatsReport, EdgeLayouts) {
  auto CAS = createInMemoryCAS();
  mccasformats::v1::MCSchema Schema(*CAS);
  // One object without references: every edge ratio is 0.00%.
  ObjectRef Lone = storeOrDie(*CAS, "lone");
  std::string Lonely = report(*CAS, {Lone}, StatsCollector::Pretty);
  std::vector<std::string> Lines = splitLines(Lonely);
  // Five notes, two header lines, one kind and TOTAL; without counters there is no empty line
  // either.
  ASSERT_EQ(Lines.size(), 9u);
  // Both the kind row and TOTAL have no edges, so the share would be 0 of 0. It has to print as
  // 0.00% and keep its width.
  for (size_t I = 7; I < 9; ++I) {
    EXPECT_NE(Lines[I].find(" 0   0.00%          0   0.00% "), std::string::npos) << Lines[I];
  }
  // No extra counter: the report ends with the TOTAL row.
  EXPECT_EQ(Lines.back().substr(0, 6), "TOTAL ");
  EXPECT_EQ(Lonely.back(), '\n');

  // A kind name longer than the column pushes its row to the right.
  ObjectRef Long = storeBlock(*CAS, BlockKind::DebugAbbrevDistinct, "x", {Lone});
  ObjectRef Root = storeRoot(*CAS, Schema, "t", {Long});
  std::string Text = report(*CAS, {Root}, StatsCollector::Pretty);
  // The name has 29 characters against a column of 22. It is printed whole, and the count keeps
  // its own 10-wide cell after the separating blank.
  EXPECT_NE(Text.find("\nmc:debug_abbrev_distinct_data          1 "), std::string::npos) << Text;

  // Nothing visited: notes, header and separator only.
  EXPECT_EQ(report(*CAS, {}, StatsCollector::Pretty), Notes + Header);
  // With no kinds there is no TOTAL row of zeros in either format.
  EXPECT_EQ(report(*CAS, {}, StatsCollector::CSV),
            "Kind, Count, Parents, Children, Data (B), Cost (B)\n");
}

} // namespace
