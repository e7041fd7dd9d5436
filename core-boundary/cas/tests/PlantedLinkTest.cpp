// A symbolic link planted where a store file or directory belongs is refused
// with an error naming it, and nothing is ever written at the link's target.
#include "GraphTestUtil.h"
#include "vorn/cas/ondisk/UnifiedOnDiskCache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace vorn;
using namespace vorn::cas;
using namespace vorn::cas::ondisk;
using namespace vorn::cas::testing;
namespace fs = std::filesystem;

namespace {

enum class Target {
  Missing,   // the link dangles: nothing may be created there
  File,      // a file with bytes of its own
  Directory, // a directory holding a file
  Self,      // the link points at itself
};

struct LinkCase {
  const char *Name;
  const char *At;       // where the link is planted, in the store directory
  bool ExistingStore;   // planted in a store that was created first
  Target To;
  const char *Extra;    // another generation directory to copy the first to, or nullptr
};

const LinkCase Cases[] = {
    {"LogInNewStore", "v1.log", false, Target::Missing, nullptr},
    {"LogToFile", "v1.log", true, Target::File, nullptr},
    {"SchemaDangling", "v1.schema", false, Target::Missing, nullptr},
    {"SchemaLoop", "v1.schema", false, Target::Self, nullptr},
    {"SchemaToValidRecord", "v1.schema", true, Target::File, nullptr},
    {"GenerationDirectory", "v1.1", false, Target::Directory, nullptr},
    {"LockFile", "v1.1/v10.lock", true, Target::File, nullptr},
    {"LockFileDangling", "v1.1/v10.lock", true, Target::Missing, nullptr},
    {"IndexFile", "v1.1/v10.index", true, Target::File, nullptr},
    {"DataFile", "v1.1/v10.data.0", true, Target::File, nullptr},
    {"DataFileDangling", "v1.1/v10.data.0", true, Target::Missing, nullptr},
    {"ActionsFile", "v1.1/v10.actions", true, Target::File, nullptr},
    // Reached by the collector only: the two newest generations are real.
    {"OldGenerationDirectory", "v1.1", true, Target::Directory, "v1.5,v1.6"},
    {"PrivateDirectory", "v1.tmp-1-0", true, Target::Directory, nullptr},
};

class PlantedLinkTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(PlantedLinkTest, IsRefusedAndTargetUntouched) {
  const LinkCase &C = GetParam();
  ScratchDir Store, Elsewhere;
  if (C.ExistingStore) {
    auto U = take(UnifiedOnDiskCache::open(Store.path(), std::nullopt, "SHA1", 20));
    storeNode(U->getGraphDB(), {}, "before");
    ok(U->close());
  }
  if (C.Extra) {
    // The first generation becomes the two newest; v1.1 is then planted.
    fs::rename(Store.sub("v1.1"), Store.sub("v1.5"));
    fs::copy(Store.sub("v1.5"), Store.sub("v1.6"), fs::copy_options::recursive);
  }
  fs::path Link = Store.sub(C.At);
  fs::path Target = fs::path(Elsewhere.path()) / "target";
  switch (C.To) {
  case Target::Missing:
    break;
  case Target::File:
    std::ofstream(Target) << (std::string_view(C.At) == "v1.schema" ? "SHA1 20\n" : "precious\n");
    break;
  case Target::Directory:
    fs::create_directory(Target);
    std::ofstream(Target / "v10.lock") << "precious\n";
    std::ofstream(Target / "v10.data.0") << "precious\n";
    break;
  case Target::Self:
    Target = Link;
    break;
  }
  std::error_code EC;
  fs::remove(Link, EC);
  fs::create_symlink(Target, Link);
  auto Before = snapshotTree(Elsewhere.path());

  // Everything a store user does: open, store, record an entry, collect.
  std::string Messages;
  auto Note = [&](Error E) {
    if (E)
      Messages += toString(std::move(E)) + "\n";
  };
  auto U = UnifiedOnDiskCache::open(Store.path(), std::nullopt, "SHA1", 20);
  if (!U) {
    Note(U.takeError());
  } else {
    ObjectID ID = storeNode((*U)->getGraphDB(), {}, "after");
    Expected<ObjectID> Put = (*U)->KVPut(std::span<const uint8_t>(), ID);
    Note(Put.takeError());
    Note((*U)->collectGarbage());
    Note((*U)->close());
  }
  EXPECT_NE(Messages.find("'" + Link.string() + "': is a symbolic link"), std::string::npos)
      << Messages;
  EXPECT_EQ(snapshotTree(Elsewhere.path()), Before);
  EXPECT_TRUE(fs::is_symlink(Link));
}

INSTANTIATE_TEST_SUITE_P(StoreFiles, PlantedLinkTest, ::testing::ValuesIn(Cases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

} // namespace
