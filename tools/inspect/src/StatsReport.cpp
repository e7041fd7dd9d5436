// The statistics report: one row per kind in byte order of the names, a
// "TOTAL" row, then the non-zero extra counters; pretty (notes, fixed-width
// columns with percentages) or CSV.
#include "vorn/inspect/StatsCollector.h"

#include "vorn/support/FormatVariadic.h"

#include <algorithm>

namespace vorn::cas {

namespace {

/// Bytes a reference costs in the cost estimate.
constexpr uint64_t PtrSize = 8;

// The eleven arguments are the kind and five pairs of value and percentage. The widths here must
// match those of PrettyRow, or the titles drift off their columns.
constexpr std::string_view PrettyHeader = "{0,-22} {1,+10} {2,+7} {3,+10} {4,+7} {5,+10} {6,+7} "
                                          "{7,+10} {8,+7} {9,+10} {10,+7}\n";
constexpr std::string_view PrettyRow = "{0,-22} {1,+10:N} {2,+7:P} {3,+10:N} {4,+7:P} {5,+10:N} "
                                       "{6,+7:P} {7,+10:N} {8,+7:P} {9,+10:N} {10,+7:P}\n";
constexpr std::string_view PrettyCounter = "{0,-22} {1,+10}\n";
// The CSV formats skip the odd (percentage) arguments.
constexpr std::string_view CSVRow = "{0}, {1}, {3}, {5}, {7}, {9}\n";
constexpr std::string_view CSVCounter = "{0}, {1}\n";

// For example, 2 objects with 32-byte digests, 3 references and 100 data bytes cost 32*2 + 8*3 +
// 100 = 188 bytes.
uint64_t costOf(const KindStats &K, uint64_t HashSize) {
  return HashSize * K.Count + PtrSize * K.Children + K.Data;
}

// A graph of leaves has a Children total of 0; the guard turns that column's percentages into 0
// instead of dividing 0 by 0.
double ratio(uint64_t Part, uint64_t Whole) {
  return Whole == 0 ? 0.0 : static_cast<double>(Part) / static_cast<double>(Whole);
}

} // namespace

// Totals is added to and not cleared here, so call this once per collector, after visitPostOrder
// has filled Stats. Totals and HashSize must be final before the first printRow, which reads both.
void StatsCollector::printStats(std::span<const ObjectProxy> TopLevel, raw_ostream &OS) {
  std::vector<std::string_view> Names;
  Names.reserve(Stats.size());
  for (const auto &[Name, K] : Stats) {
    Names.push_back(Name);
    Totals.Count += K.Count;
    Totals.Parents += K.Parents;
    Totals.Children += K.Children;
    Totals.Data += K.Data;
  }
  std::sort(Names.begin(), Names.end());

  bool Pretty = Format == FormatType::Pretty;
  // Without a top-level object nothing was visited; the note then shows the
  // store's digest length.
  HashSize = TopLevel.empty() ? CAS.getHashSchema().DigestSize
                                       : CAS.getID(TopLevel.front().getRef()).getHash().size();
  if (Pretty) {
    OS << "  => Note: 'Parents' counts incoming edges\n";
    OS << "  => Note: 'Children' counts outgoing edges (to sub-objects)\n";
    OS << "  => Note: HashSize = " << HashSize << "B\n";
    OS << "  => Note: PtrSize  = " << PtrSize << "B\n";
    OS << "  => Note: Cost     = Count*HashSize + PtrSize*Children + Data\n";
  }
  // The titles are strings, so pretty output needs a header format without the N and P number
  // styles. CSVRow has no styles and serves for titles and values alike.
  std::string_view Header = Pretty ? PrettyHeader : CSVRow;
  OS << formatv(Header, "Kind", "Count", "", "Parents", "", "Children", "", "Data (B)", "",
                "Cost (B)", "");
  if (Pretty)
    OS << formatv(Header, "====", "=====", "", "=======", "", "========", "", "========", "",
                  "========", "");

  for (std::string_view Name : Names)
    printRow(Name, Stats.find(Name)->second, OS);
  printRow("TOTAL", Totals, OS);

  std::string_view CounterFormat = Pretty ? PrettyCounter : CSVCounter;
  bool FirstCounter = true;
  // Zero counters are left out. The blank line is written with the first counter shown, so a
  // report without counters ends after its rows.
  auto Counter = [&](std::string_view Name, uint64_t Value) {
    if (Value == 0)
      return;
    if (FirstCounter)
      OS << "\n";
    FirstCounter = false;
    OS << formatv(CounterFormat, Name, Value);
  };
  Counter("num-tiny-objects", NumTinyObjects);
  Counter("sec-ref-size", SecRefSize);
  Counter("atom-ref-size", AtomRefSize);
}

// A kind without objects gets no row; for an empty graph this drops TOTAL as well.
void StatsCollector::printRow(std::string_view Name, KindStats K, raw_ostream &OS) {
  if (K.Count == 0)
    return;
  uint64_t Cost = costOf(K, HashSize);
  // The cost is linear in the three sums, so this equals the sum of the costs of the single kinds.
  uint64_t TotalCost = costOf(Totals, HashSize);
  std::string_view Row = Format == FormatType::Pretty ? PrettyRow : CSVRow;
  OS << formatv(Row, Name, K.Count, ratio(K.Count, Totals.Count), K.Parents,
                ratio(K.Parents, Totals.Parents), K.Children, ratio(K.Children, Totals.Children),
                K.Data, ratio(K.Data, Totals.Data), Cost, ratio(Cost, TotalCost));
}

} // namespace vorn::cas
