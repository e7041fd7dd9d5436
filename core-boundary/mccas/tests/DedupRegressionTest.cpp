// What a rebuild with one function changed adds to a store, on a fixed pair of
// objects (testing/: rebuild/<level>/{before,after}.o). The figure is pinned
// from above: a layout change that loses sharing fails here, one that shares
// more lowers the pin on purpose.
#include "TestSupport.h"
#include "vorn/mccas/ObjectFileIngest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace vorn;
using namespace vorn::mccasformats::v1;
using namespace vorn::mccasformats::v1::testing;

namespace {

/// The bytes of a block as the store keeps them, apart from any record
/// format: its data and 8 bytes per reference.
uint64_t blockBytes(const MCObjectProxy &B) {
  return B.getData().size() + 8 * B.getNumReferences();
}

struct RebuildCase {
  const char *Level;
  /// The most new bytes the changed object may add, in thousandths of its size.
  uint64_t MaxNewPerMille;
};

class DedupRegression : public ::testing::TestWithParam<RebuildCase> {};

TEST_P(DedupRegression, OneFunctionChangedAddsLittle) {
  std::string Dir = fixtureDir() + "/rebuild/" + GetParam().Level;
  std::string Before = readFile(Dir + "/before.o"), After = readFile(Dir + "/after.o");
  ASSERT_NE(Before, After);
  std::unique_ptr<cas::ObjectStore> CAS = cas::createInMemoryCAS();
  MCSchema Schema(*CAS);
  std::set<cas::ObjectRef> Stored;
  for (const MCObjectProxy &B :
       collectBlocks(Schema, cantFail(ingestObjectFile(Schema, Before, "before.o")).getRef()))
    Stored.insert(B.getRef());
  uint64_t New = 0;
  for (const MCObjectProxy &B :
       collectBlocks(Schema, cantFail(ingestObjectFile(Schema, After, "after.o")).getRef()))
    if (!Stored.count(B.getRef()))
      New += blockBytes(B);
  uint64_t PerMille = New * 1000 / After.size();
  EXPECT_LE(PerMille, GetParam().MaxNewPerMille)
      << New << " new bytes for an object of " << After.size();
  // The same object again adds nothing.
  for (const MCObjectProxy &B :
       collectBlocks(Schema, cantFail(ingestObjectFile(Schema, Before, "before.o")).getRef()))
    EXPECT_TRUE(Stored.count(B.getRef())) << B.getKindString();
}

INSTANTIATE_TEST_SUITE_P(Levels, DedupRegression,
                         // Today's figures (2641, 6076 and 900 bytes), rounded up: -O0 -g was
                         // 2801 before frame records were grouped about four a group instead
                         // of eight, -O2 -g 6560 before references were coded against recent
                         // targets and 6455 before address loads of local functions were
                         // listed with the local calls and the wrappers of the load commands'
                         // distinct data, of the symbols and of the file body went and the
                         // commands' fields moved into the root and relocations coded their
                         // kinds in a table's own few flag bytes (-O2: 970).
                         // The -O2 pin rose from 305 when small frame records and strings were
                         // grouped:
                         // this object's frame records (177 bytes) are one group now, where
                         // one record was new before; a first build of the real corpus stores
                         // 6% less for it.
                         ::testing::Values(RebuildCase{"O0-g", 174}, RebuildCase{"O2-g", 445},
                                           RebuildCase{"O2", 304}),
                         [](const auto &Info) {
                           std::string N = Info.param.Level;
                           std::replace(N.begin(), N.end(), '-', '_');
                           return N;
                         });

} // namespace
