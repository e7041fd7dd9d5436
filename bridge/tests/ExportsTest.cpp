// The library as a file: exported symbols and their versions, soname, run-time
// search path and dependencies, checked with the binutils tools.
#include "BridgeApi.h"
#include "vorn/testing/RunProgram.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <dlfcn.h>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

using namespace vorn::bridgetest;

namespace {

/// The standard output of the binutils program Tool with Args; a failure to
/// run it fails the test.
std::string run(const std::string &Tool, const std::vector<std::string> &Args) {
  std::string Path = vorn::testing::findProgram(Tool);
  if (Path.empty()) {
    ADD_FAILURE() << Tool << " is not installed";
    return "";
  }
  vorn::testing::ScratchDir Scratch;
  vorn::testing::RunResult R = vorn::testing::runProgram(Path, Args, Scratch);
  EXPECT_EQ(R.Status, 0) << Tool << "\n" << R.Err;
  return R.Out;
}

std::vector<std::string> words(const std::string &Line) {
  std::istringstream In(Line);
  std::vector<std::string> W;
  for (std::string S; In >> S;)
    W.push_back(S);
  return W;
}

std::set<std::string> expectedExports() {
  std::set<std::string> Names;
#define VNCAS_NAME(Name) Names.insert(#Name);
  VNCAS_FOR_EACH_EXPORT(VNCAS_NAME)
#undef VNCAS_NAME
  return Names;
}

TEST(BridgeExports, DynamicSymbolTableHoldsExactlyTheExportsAtVORN_21_1) {
  // readelf: "Num: Value Size Type Bind Vis Ndx Name", the name with its
  // version after "@@" for a default version definition.
  std::set<std::string> Defined;
  std::istringstream In(run("readelf", {"--dyn-syms", "-W", pluginPath()}));
  for (std::string Line; std::getline(In, Line);) {
    std::vector<std::string> W = words(Line);
    if (W.size() < 8 || W[0].back() != ':' || W[6] == "UND" || W[6] == "Ndx")
      continue;
    Defined.insert(W[7]);
  }
  std::set<std::string> Expected;
  for (const std::string &Name : expectedExports())
    Expected.insert(Name + "@@VORN_21.1");
  // The version definition itself appears as an absolute symbol.
  Defined.erase("VORN_21.1");
  Defined.erase("VORN_21.1@@VORN_21.1");
  EXPECT_EQ(Defined, Expected);
}

TEST(BridgeExports, ObjdumpAgreesOnEveryExportAndItsVersion) {
  // objdump -T: "... <section> <size> <version> <name>"; defined symbols name
  // a real section.
  std::set<std::string> Defined;
  std::istringstream In(run("objdump", {"-T", pluginPath()}));
  for (std::string Line; std::getline(In, Line);) {
    std::vector<std::string> W = words(Line);
    // The version definition itself is an absolute symbol.
    if (W.size() < 4 || Line.find("*UND*") != std::string::npos ||
        Line.find("*ABS*") != std::string::npos)
      continue;
    const std::string &Name = W.back();
    const std::string &Version = W[W.size() - 2];
    if (Name.rfind("vncas_", 0) == 0) {
      EXPECT_EQ(Version, "VORN_21.1") << Line;
      Defined.insert(Name);
    } else if (Line.find(" DF ") != std::string::npos || Line.find(" DO ") != std::string::npos) {
      ADD_FAILURE() << "unexpected export: " << Line;
    }
  }
  EXPECT_EQ(Defined, expectedExports());
}

// Every export has a function-pointer type in the header, of its own type.
#define VNCAS_CHECK_FN_TYPE(Name)                                                                \
  static_assert(std::is_same_v<Name##_fn, decltype(&::Name)>, #Name "_fn");
VNCAS_FOR_EACH_EXPORT(VNCAS_CHECK_FN_TYPE)
#undef VNCAS_CHECK_FN_TYPE

TEST(BridgeExports, HeaderVersionMacrosMatchTheLibrary) {
  EXPECT_EQ(std::string(VNCAS_SYMBOL_VERSION), "VORN_" + std::to_string(VNCAS_SYMBOL_VERSION_MAJOR) +
                                                   "." +
                                                   std::to_string(VNCAS_SYMBOL_VERSION_MINOR));
  void *H = pluginHandle();
  for (const std::string &Name : expectedExports())
    EXPECT_NE(dlvsym(H, Name.c_str(), VNCAS_SYMBOL_VERSION), nullptr) << Name;
  EXPECT_NE(run("readelf", {"-d", "-W", pluginPath()}).find(std::string("Library soname: [") +
                                                      VNCAS_LIBRARY_NAME + "]"),
            std::string::npos);
  uint32_t Major = 99, Minor = 99;
  bridge().vncas_get_plugin_version(&Major, &Minor);
  EXPECT_EQ(Major, uint32_t(VNCAS_PLUGIN_VERSION_MAJOR));
  EXPECT_EQ(Minor, uint32_t(VNCAS_PLUGIN_VERSION_MINOR));
}

TEST(BridgeExports, EveryExportResolvesAtItsVersion) {
  void *H = pluginHandle();
  for (const std::string &Name : expectedExports()) {
    EXPECT_NE(dlvsym(H, Name.c_str(), "VORN_21.1"), nullptr) << Name;
    EXPECT_NE(dlsym(H, Name.c_str()), nullptr) << Name;
  }
}

TEST(BridgeExports, SonameRunpathAndDependencies) {
  std::string Dynamic = run("readelf", {"-d", "-W", pluginPath()});
  EXPECT_NE(Dynamic.find("(SONAME)             Library soname: [libvornbridge.so.21.1]"),
            std::string::npos)
      << Dynamic;
  EXPECT_NE(Dynamic.find("(RUNPATH)            Library runpath: [$ORIGIN/../lib]"),
            std::string::npos)
      << Dynamic;
  EXPECT_EQ(Dynamic.find("(RPATH)"), std::string::npos) << Dynamic;

  // Nothing beyond the C and C++ runtimes, OpenSSL and the Redis client (and,
  // in sanitizer builds, the sanitizer runtimes).
  std::istringstream In(Dynamic);
  for (std::string Line; std::getline(In, Line);) {
    if (Line.find("(NEEDED)") == std::string::npos)
      continue;
    std::string Lib = Line.substr(Line.find('[') + 1);
    Lib.pop_back();
    bool Allowed = false;
    for (const char *Prefix : {"libstdc++.so", "libm.so", "libgcc_s.so", "libc.so", "libcrypto.so",
                               "libhiredis.so", "ld-linux", "libasan.so", "libubsan.so", "libtsan.so"})
      Allowed |= Lib.rfind(Prefix, 0) == 0;
    EXPECT_TRUE(Allowed) << "unexpected dependency " << Lib;
  }
}

TEST(BridgeExports, DevelopmentLinkPointsAtTheVersionedFile) {
  std::filesystem::path Link = std::string(VORN_TEST_LIB_DIR) + "/libvornbridge.so";
  ASSERT_TRUE(std::filesystem::is_symlink(Link));
  EXPECT_EQ(std::filesystem::canonical(Link), std::filesystem::canonical(pluginPath()));
}

} // namespace
