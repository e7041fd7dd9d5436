// How finely an object file's ingester splits it. Every container ingester
// tries these in order, finest first, until the stored graph rebuilds the
// input.
#pragma once

#include <iterator>

namespace vorn::mccasformats::v1 {

enum class IngestSplit {
  /// Every part split, the container's structures coded and the contents
  /// made position-independent (relocated DWARF fields resolved); one check
  /// of the whole file.
  Full,
  /// The same, with every DWARF part checked on its own and kept whole if it
  /// does not come back.
  FullChecked,
  /// Sections and DWARF split and checked part by part; the container's
  /// structures and the contents as they are.
  Plain,
  /// The body as raw bytes.
  Verbatim,
};

/// The order the splits are tried in.
inline constexpr IngestSplit IngestSplitOrder[] = {IngestSplit::Full, IngestSplit::FullChecked,
                                                   IngestSplit::Plain, IngestSplit::Verbatim};

/// Whether S codes structures and rewrites contents.
inline constexpr bool transformsContents(IngestSplit S) {
  return S == IngestSplit::Full || S == IngestSplit::FullChecked;
}

} // namespace vorn::mccasformats::v1
