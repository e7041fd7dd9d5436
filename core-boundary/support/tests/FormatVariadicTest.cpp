/*
 * Tests formatv, which replaces numbered fields such as {0,-22} or {1:N} with its arguments. A
 * table pairs formatted strings with the exact text wanted, using the report and printer layouts
 * as well as small cases for one rule at a time. The other tests cover option objects as
 * arguments, and results that are streamed or converted after their arguments are gone.
 */
#include "vorn/support/FormatVariadic.h"

#include "vorn/support/CommandLine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

using namespace vorn;

namespace {

// Both sides are owned strings, so Got is fully rendered while the table is built and nothing in
// it refers to the arguments.
struct Case {
  std::string Got;
  std::string Want;
};

// The statistics report formats, as the report writes them.
constexpr const char *PrettyHeader = "{0,-22} {1,+10} {2,+7} {3,+10} {4,+7} {5,+10} {6,+7} "
                                     "{7,+10} {8,+7} {9,+10} {10,+7}\n";
// Uses the same widths as the header so that the columns line up. N groups digits and P prints a
// ratio as a percentage: 1234567 becomes "1,234,567" padded to 10, and 1.0 becomes "100.00%",
// which fills its 7 columns exactly. A 26-character name overruns its 22 columns and shifts the
// rest of the row by four.
constexpr const char *PrettyRow = "{0,-22} {1,+10:N} {2,+7:P} {3,+10:N} {4,+7:P} {5,+10:N} "
                                  "{6,+7:P} {7,+10:N} {8,+7:P} {9,+10:N} {10,+7:P}\n";
// Skips indexes 2, 4, 6, 8 and 10, so it takes the same eleven arguments as the aligned row and
// leaves the percentages out. Arguments that no field names are simply ignored.
constexpr const char *CSVRow = "{0}, {1}, {3}, {5}, {7}, {9}\n";

// Number styles in the table: a plain double prints six decimals, F2 and E1 set the number of
// decimals, and P0 turns 0.256 into "26%". For 255, x gives "0xff", X gives "0xFF" with a small x,
// "x-" drops the prefix, and x8 gives "0x000000ff", where the 8 counts digits and not the prefix.
TEST(FormatVariadicTest, Table) {
  // Three kinds of string, owned, viewed and C, which must print alike in the argument types row.
  std::string Str = "owned";
  std::string_view View = "view";
  const char *CStr = "cstr";
  // After the comma, '-' aligns left, '=' centres, and '+' or no sign aligns right; a character
  // before the sign is the fill, so {0,*-6} turns 7 into "7*****". Text wider than the field is
  // kept whole. "{{" prints one "{", but "}}" is not shortened: with 5, "{{0}} {{{0}}" gives "{0}}
  // {5}". A field with no number, with an index past the arguments, or without its closing brace
  // is copied as it stands.
  const Case Cases[] = {
      // Block line of the printer: a kind left-aligned in 15 columns.
      {formatv("{0, -15} {1} \n", "mc:section", "ID").str(), "mc:section      ID \n"},
      {formatv("{0, -15} {1} \n", "mc:debug_line_section", "ID").str(),
       "mc:debug_line_section ID \n"},
      {formatv("{0, -15} {1} \n", "", "ID").str(), "                ID \n"},
      // DIE lines.
      {formatv("{0, -25} AbbrevIdx = {1}\n", "DW_TAG_compile_unit", uint64_t(3)).str(),
       "DW_TAG_compile_unit       AbbrevIdx = 3\n"},
      {formatv("{0, -30} {1, -25}  {2, -10} [", "DW_AT_name", "DW_FORM_strp", "[dedups]").str(),
       "DW_AT_name                     DW_FORM_strp               [dedups]   ["},
      {formatv("{0, -30} {1, -25}  {2, -10} [", "DW_AT_decl_file", "DW_FORM_data1",
               "[distinct]")
           .str(),
       "DW_AT_decl_file                DW_FORM_data1              [distinct] ["},
      // Statistics report.
      {formatv(PrettyHeader, "Kind", "Count", "", "Parents", "", "Children", "", "Data (B)", "",
               "Cost (B)", "")
           .str(),
       "Kind                        Count            Parents        "
       "   Children           Data (B)           Cost (B)        \n"},
      {formatv(PrettyHeader, "====", "=====", "", "=======", "", "========", "", "========", "",
               "========", "")
           .str(),
       "====                        =====            =======        "
       "   ========           ========           ========        \n"},
      {formatv(PrettyRow, "mc:section", uint64_t(1234567), 0.5, uint64_t(0), 0.0, uint64_t(12),
               1.0, uint64_t(1000), 0.1234, uint64_t(188), 0.00005)
           .str(),
       "mc:section              1,234,567  50.00%          0   0.00%         12 100.00%      "
       "1,000  12.34%        188   0.01%\n"},
      {formatv(PrettyRow, "a-kind-name-longer-than-22", uint64_t(1), 1.0, uint64_t(2), 1.0,
               uint64_t(3), 1.0, uint64_t(4), 1.0, uint64_t(5), 1.0)
           .str(),
       "a-kind-name-longer-than-22          1 100.00%          2 100.00%          3 100.00%    "
       "      4 100.00%          5 100.00%\n"},
      {formatv(CSVRow, "Kind", "Count", "", "Parents", "", "Children", "", "Data (B)", "",
               "Cost (B)", "")
           .str(),
       "Kind, Count, Parents, Children, Data (B), Cost (B)\n"},
      {formatv(CSVRow, "TOTAL", uint64_t(1234567), 1.0, uint64_t(2), 1.0, uint64_t(3), 1.0,
               uint64_t(4), 1.0, uint64_t(5), 1.0)
           .str(),
       "TOTAL, 1234567, 2, 3, 4, 5\n"},
      {formatv("{0,-22} {1,+10}\n", "sec-ref-size", uint64_t(5)).str(),
       "sec-ref-size                    5\n"},
      {formatv("{0}, {1}\n", "num-tiny-objects", uint64_t(42)).str(), "num-tiny-objects, 42\n"},
      // Grouping.
      {formatv("{0:N}|{1:N}|{2:N}|{3:N}|{4:N}", 0, 999, 1000, 123456, UINT64_MAX).str(),
       "0|999|1,000|123,456|18,446,744,073,709,551,615"},
      {formatv("{0:N}", -1234567).str(), "-1,234,567"},
      // Percentages.
      {formatv("{0:P}|{1:P}|{2:P}|{3:P}", 0.1234, 1.0, 0.0, 0.5).str(),
       "12.34%|100.00%|0.00%|50.00%"},
      // Alignment, width, fill.
      {formatv("[{0,+6}][{0,-6}][{0,=6}][{0,6}]", "ab").str(), "[    ab][ab    ][  ab  ][    ab]"},
      {formatv("[{0,*-6}][{0,#+4}]", 7).str(), "[7*****][###7]"},
      {formatv("[{0,+3}]", "longer").str(), "[longer]"},
      {formatv("[{ 0 , -4 }]", 1).str(), "[1   ]"},
      // Indexes, escapes and bad fields.
      {formatv("{1}{0}{1}", "a", "b").str(), "bab"},
      {formatv("{{0}} {{{0}}", 5).str(), "{0}} {5}"},
      {formatv("{x} {2} {0", 1).str(), "{x} {2} {0"},
      {formatv("no fields").str(), "no fields"},
      // Argument types.
      {formatv("{0} {1} {2} {3} {4} {5}", Str, View, CStr, -42, 'c', true).str(),
       "owned view cstr -42 c true"},
      {formatv("{0} {1:F2} {2:E1} {3:P0}", 1.5, 2.345, 1234.0, 0.256).str(),
       "1.500000 2.35 1.2e+03 26%"},
      {formatv("{0:x} {0:X} {0:x-} {0:x8}", 255).str(), "0xff 0xFF ff 0x000000ff"},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(C.Got, C.Want);
}

TEST(FormatVariadicTest, OptionObjectsFormatTheirValues) {
  // The option objects themselves are passed below, not their values. The unsigned one must still
  // accept the N style, and the string one must pad like any string, "store" to six columns.
  cl::opt<unsigned> Shards("fv-shards", cl::desc("shards"), cl::init(1234));
  cl::opt<std::string> Name("fv-name", cl::desc("name"), cl::init("store"));
  EXPECT_EQ(formatv("{0:N} {1,-6}|", Shards, Name).str(), "1,234 store |");
}

TEST(FormatVariadicTest, StreamsAndOutlivesArguments) {
  // Temp and the rvalue string are both destroyed when the lambda returns, so the returned object
  // must hold its own copies and not references.
  auto Make = [] {
    std::string Temp = "temporary";
    return formatv("{0}-{1}", Temp, std::string("rvalue"));
  };
  auto F = Make();
  std::string Out;
  raw_string_ostream OS(Out);
  // Results can be streamed directly, without str().
  OS << F << "|" << formatv("{0,+4}", 1);
  EXPECT_EQ(Out, "temporary-rvalue|   1");
  // The implicit conversion renders F a second time, so streaming it did not use it up.
  std::string Converted = F;
  EXPECT_EQ(Converted, "temporary-rvalue");
}

} // namespace
