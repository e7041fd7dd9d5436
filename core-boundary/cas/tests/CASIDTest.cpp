// CAS ID text forms, CAS ID files, opening stores by identifier, and the
// action caches' first-value-wins rule.
#include "TestUtil.h"
#include "vorn/cas/BuiltinCAS.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace vorn;
using namespace vorn::cas;
using namespace vorn::cas::testing;

namespace {

// The bytes 00, 0a and 0f need a padding zero and ab and ff need letters, so a lost zero or an
// uppercase digit would change the text. An empty digest gives the bare prefix.
TEST(CASIDTest, TextFormIsLowercaseHexAfterPrefix) {
  std::vector<uint8_t> D{0x00, 0x0a, 0x0f, 0x10, 0xab, 0xff};
  CASID ID = CASID::create(D);
  EXPECT_EQ(ID.toString(), "vorncas://000a0f10abff");
  EXPECT_EQ(CASID::create({}).toString(), "vorncas://");
  std::string Upper = "vorncas://000A0F10ABFF";
  // The 6 is the digest length in bytes, which twelve hex digits fill. Uppercase digits decode to
  // the same bytes, so the IDs compare equal.
  EXPECT_EQ(take(CASID::parse(Upper, 6)), ID);
}

struct ParseCase {
  const char *Text;
  const char *Error; // nullptr: parses
};

// The rows pin the order of the checks: prefix first, and case-sensitive, then length, then
// digits. With a two-byte hash, "aagaa" has five digits and fails on size although it holds a g;
// "aaga" has the right four, so only there is the g reported.
TEST(CASIDTest, ParseTable) {
  std::string Hex(64, 'a');
  const ParseCase Cases[] = {
      {"", "invalid cas-id ''"},
      {"vorncas:/", "invalid cas-id 'vorncas:/'"},
      {"VORNCAS://aa", "invalid cas-id 'VORNCAS://aa'"},
      {"vorncas://", "wrong size for cas-id hash ''"},
      {"vorncas://aaa", "wrong size for cas-id hash 'aaa'"},
      {"vorncas://aaaaaa", "wrong size for cas-id hash 'aaaaaa'"},
      {"vorncas://aagaa", "wrong size for cas-id hash 'aagaa'"},
      {"vorncas://aag a", "wrong size for cas-id hash 'aag a'"},
      {"vorncas://aaga", "invalid hash in cas-id 'aaga'"},
      {"vorncas://0F1e", nullptr},
  };
  for (const ParseCase &C : Cases) {
    Expected<CASID> ID = CASID::parse(C.Text, 2);
    if (!C.Error) {
      EXPECT_TRUE(static_cast<bool>(ID)) << C.Text;
      // The table's only row that parses is 0F1e, so the expected text is fixed here; another good
      // row with different digits would fail.
      if (ID)
        EXPECT_EQ(ID->toString(), "vorncas://0f1e");
      else
        consumeError(ID.takeError());
    } else {
      EXPECT_EQ(errorText(std::move(ID)), C.Error) << C.Text;
    }
  }
}

TEST(CASIDTest, ReadCASIDBufferTable) {
  auto CAS = createInMemoryCAS();
  CASID ID = CAS->getID(take(CAS->store({}, "x")));
  std::string T = ID.toString();
  // One final newline is accepted, but not a second one, a carriage return or a space at either
  // end. The last row keeps the ten-character prefix and only ten digits, too few for the hash.
  const std::pair<std::string, bool> Cases[] = {
      {T, true},          {T + "\n", true},    {T + "\n\n", false}, {T + "\r\n", false},
      {" " + T, false},   {T + " ", false},    {"", false},         {"\n", false},
      {T.substr(0, 20), false},
  };
  for (const auto &[Text, Good] : Cases) {
    Expected<CASID> Got = readCASIDBuffer(*CAS, Text);
    EXPECT_EQ(static_cast<bool>(Got), Good) << "'" << Text << "'";
    if (Got)
      EXPECT_EQ(*Got, ID);
    else
      consumeError(Got.takeError());
  }
}

TEST(CASIDTest, IdentifiersOpenStores) {
  ScratchDir Dir;
  // A plain path, with no scheme, opens an on-disk store and creates its files.
  std::shared_ptr<ObjectStore> CAS = take(createCASFromIdentifier(Dir.sub("store")));
  EXPECT_EQ(CAS->getHashSchema().Name, "SHA256");
  EXPECT_TRUE(sys::fs::exists(Dir.sub("store/v1.1/v10.data.0")));
  EXPECT_EQ(errorText(createCASFromIdentifier("ftp://host/x")),
            "unknown CAS kind 'ftp://' in 'ftp://host/x'");
  // With this object declared, a grpc identifier gets its own message instead of the unknown-kind
  // one that ftp gets above.
  RegisterGRPCCAS Register;
  EXPECT_EQ(errorText(createCASFromIdentifier("grpc://localhost:1234")),
            "remote CAS 'grpc://localhost:1234' is not available in this build");
  // A file where the directory should be.
  std::string File = Dir.sub("file");
  int FD = ::creat(File.c_str(), 0666);
  ASSERT_GE(FD, 0);
  ::close(FD);
  EXPECT_EQ(errorText(createCASFromIdentifier(File)), "'" + File + "': not a directory");
}

// Make is a plain function pointer, so the lambdas given for it below cannot capture; what they
// need comes in through the ScratchDir argument.
struct CacheFactory {
  const char *Name;
  std::pair<std::unique_ptr<ObjectStore>, std::unique_ptr<ActionCache>> (*Make)(
      const ScratchDir &);
};

class ActionCacheTest : public ::testing::TestWithParam<CacheFactory> {};

TEST_P(ActionCacheTest, FirstValueWinsAndPoisonIsReported) {
  ScratchDir Dir;
  // Dir is declared first so that it is destroyed last, after the store and cache that may have
  // files in it.
  auto [CAS, AC] = GetParam().Make(Dir);
  CASID A = CAS->getID(take(CAS->store({}, "a")));
  CASID B = CAS->getID(take(CAS->store({}, "b")));
  CacheKey Key(A);
  // A key without a value is a successful lookup with an empty result: take() would report an
  // error.
  EXPECT_FALSE(take(AC->get(Key.getKey())));
  ok(AC->put(Key.getKey(), B));
  // Putting the same value again succeeds; only a different one, as in the next put, is refused.
  ok(AC->put(Key.getKey(), B));
  std::string Msg = errorText(AC->put(Key.getKey(), A));
  EXPECT_EQ(Msg.rfind("cache poisoned", 0), 0u) << Msg;
  // Dropping the ten characters of the prefix leaves the bare hex digits to search for.
  EXPECT_NE(Msg.find(A.toString().substr(10)), std::string::npos) << "names the key";
  EXPECT_NE(Msg.find(B.toString()), std::string::npos) << "names the existing value";
  // The refused put has left the first value in place.
  EXPECT_EQ(take(AC->get(Key.getKey())), B);
  // The empty key is a key like any other.
  ok(AC->put({}, A));
  EXPECT_EQ(take(AC->get({})), A);
}

INSTANTIATE_TEST_SUITE_P(
    Caches, ActionCacheTest,
    ::testing::Values(
        CacheFactory{"OnDisk",
                     [](const ScratchDir &D) {
                       return take(createOnDiskUnifiedCASDatabases(D.path()));
                     }},
        CacheFactory{"InMemory",
                     [](const ScratchDir &) {
                       return std::make_pair(createInMemoryCAS(), createInMemoryActionCache());
                     }}),
    [](const auto &Info) { return std::string(Info.param.Name); });

} // namespace
