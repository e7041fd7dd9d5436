// Version, string disposal, options and opening and closing of stores.
#include "AsyncSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include "vorn/testing/Mount.h"

#include <filesystem>
#include <fstream>

using namespace vorn::bridgetest;

namespace {

// Drives the life of a store through the C interface: options are created and filled, a store is
// opened from them, the options are disposed, and the store is used and closed. Settings cannot be
// read back, so the tests infer them from effects, such as the prefix in a printed CAS ID or the
// lines an asynchronous load writes to stderr. The setters and vncas_cas_create report failure
// differently: an option call returns true, while creation returns null. Each test that opens a
// store does so in its own scratch directory.
TEST(BridgeLifecycle, PluginVersionIsZeroOne) {
  // The start values differ from the expected 0 and 1, so an output left unwritten fails the test.
  uint32_t Major = 7, Minor = 7;
  bridge().vncas_get_plugin_version(&Major, &Minor);
  EXPECT_EQ(Major, 0u);
  EXPECT_EQ(Minor, 1u);
}

// There is nothing to compare: the test passes when each call returns.
TEST(BridgeLifecycle, DisposalsAcceptNull) {
  const BridgeApi &B = bridge();
  B.vncas_string_dispose(nullptr);
  B.vncas_cas_options_dispose(nullptr);
  B.vncas_cas_dispose(nullptr);
  B.vncas_cancellable_dispose(nullptr);
}

struct OptionCase {
  const char *Name;
  const char *Value;
  bool Accepted;
};

TEST(BridgeLifecycle, OptionNamesAreComparedExactly) {
  // The refused names each miss a real one narrowly: another case, a trailing space, a letter too
  // few or too many. A comparison by prefix or without case would let some of them through. The
  // switches are accepted with a null value as well as with text.
  const OptionCase Cases[] = {
      {"upstream-path", "", true},
      {"upstream-path", nullptr, true},
      {"first-prefix", "a:", true},
      {"second-prefix", "b:", true},
      {"no-logging", "whatever", true},
      {"no-logging", nullptr, true},
      {"simulate-missing-objects", "", true},
      {"simulate-missing-objects", nullptr, true},
      {"No-logging", nullptr, false},
      {"no-logging ", nullptr, false},
      {"no-loggin", nullptr, false},
      {"first-prefi", "x", false},
      {"Second-prefix", "x", false},
      {"upstream-pathx", "x", false},
      {"simulate-missing-object", nullptr, false},
      {"simulate-missing-objectS", nullptr, false},
      {"", "x", false},
  };
  const BridgeApi &B = bridge();
  for (const OptionCase &C : Cases) {
    // New options for each case, so that nothing set by an earlier row can affect a later one.
    vncas_options_handle O = B.vncas_cas_options_create();
    char *Message = nullptr;
    // True means failure, so the result is compared with the negated Accepted.
    bool Failed = B.vncas_cas_options_set_option(O, C.Name, C.Value, &Message);
    EXPECT_EQ(Failed, !C.Accepted) << "'" << C.Name << "'";
    if (C.Accepted)
      EXPECT_EQ(Message, nullptr) << C.Name;
    else
      EXPECT_EQ(takeString(Message), std::string("unknown option: ") + C.Name);
    // A null error slot changes nothing but the report.
    EXPECT_EQ(B.vncas_cas_options_set_option(O, C.Name, C.Value, nullptr), !C.Accepted);
    B.vncas_cas_options_dispose(O);
  }
}

TEST(BridgeLifecycle, NullOptionNameIsUnknown) {
  const BridgeApi &B = bridge();
  vncas_options_handle O = B.vncas_cas_options_create();
  char *Message = nullptr;
  EXPECT_TRUE(B.vncas_cas_options_set_option(O, nullptr, "x", &Message));
  // A null name is reported like an empty one, with nothing after the colon.
  EXPECT_EQ(takeString(Message), "unknown option: ");
  B.vncas_cas_options_dispose(O);
}

TEST(BridgeLifecycle, NullOptionsHandleIsAnErrorNotACrash) {
  const BridgeApi &B = bridge();
  char *Message = nullptr;
  EXPECT_TRUE(B.vncas_cas_options_set_option(nullptr, "no-logging", nullptr, &Message));
  EXPECT_NE(takeString(Message).find("options handle is null"), std::string::npos);
  EXPECT_EQ(B.vncas_cas_create(nullptr, &Message), nullptr);
  EXPECT_NE(takeString(Message).find("options handle is null"), std::string::npos);
  // These two calls take no error slot, so the test shows only that they return when given a null
  // handle.
  B.vncas_cas_options_set_ondisk_path(nullptr, "/nowhere");
  B.vncas_cas_options_set_client_version(nullptr, 1, 2);
}

// The prefixes show in printed CAS IDs, which makes the options observable.
std::string printDigest(vncas_cas_handle S, const Digest &D) {
  char *Text = nullptr;
  EXPECT_FALSE(bridge().vncas_digest_print(S, D.data(), D.size(), &Text, nullptr));
  return takeString(Text);
}

TEST(BridgeLifecycle, LaterStringOptionReplacesEarlierAndFailedOptionChangesNothing) {
  ScratchDir Dir;
  const BridgeApi &B = bridge();
  vncas_options_handle O = B.vncas_cas_options_create();
  B.vncas_cas_options_set_ondisk_path(O, (Dir / "store").c_str());
  EXPECT_FALSE(B.vncas_cas_options_set_option(O, "first-prefix", "old:", nullptr));
  EXPECT_FALSE(B.vncas_cas_options_set_option(O, "first-prefix", "new:", nullptr));
  // The trailing space makes the name unknown. The value "bad:" must not reach the first prefix,
  // which has to stay "new:" in the printed ID below.
  EXPECT_TRUE(B.vncas_cas_options_set_option(O, "first-prefix ", "bad:", nullptr));
  // A client version far from the plug-in's own 0.1 does not keep the store from opening.
  B.vncas_cas_options_set_client_version(O, 99, 99);
  char *Message = nullptr;
  Store S(B.vncas_cas_create(O, &Message));
  ASSERT_TRUE(S) << takeString(Message);
  // The store copied what it needs: the options may go at once.
  B.vncas_cas_options_dispose(O);
  Digest D{};
  EXPECT_EQ(printDigest(S.get(), D), "new:vorncas://" + std::string(40, '0'));
}

TEST(BridgeLifecycle, StoreOutlivesItsOptions) {
  ScratchDir Dir;
  Store S = openStore(StoreConfig{Dir / "store", {{"second-prefix", "s/"}}});
  ASSERT_TRUE(S);
  vncas_objectid ID = storeObject(S.get(), "kept");
  auto L = loadObject(S.get(), ID);
  ASSERT_TRUE(L);
  EXPECT_EQ(L->Data, "kept");
  EXPECT_EQ(printDigest(S.get(), digestOf(S.get(), ID)).substr(0, 12), "s/vorncas://");
}

TEST(BridgeLifecycle, ObjectsOutliveTheHandle) {
  ScratchDir Dir;
  Digest D;
  {
    Store S = openStore(Dir / "store");
    // Only the digest leaves this block. The identifier is asked for again from the second store,
    // so the test does not depend on opaque values staying the same between handles.
    D = digestOf(S.get(), storeObject(S.get(), "persistent"));
  }
  Store S = openStore(Dir / "store");
  auto L = loadObject(S.get(), idOf(S.get(), D));
  ASSERT_TRUE(L);
  EXPECT_EQ(L->Data, "persistent");
}

// A path below a regular file cannot become a store directory.
std::string unusablePath(const ScratchDir &Dir) {
  std::string File = Dir / "plain-file";
  // The stream is a temporary, so the file is written and closed at the end of this statement. A
  // second call with the same directory just writes the same file again.
  std::ofstream(File) << "not a directory\n";
  return File + "/store";
}

TEST(BridgeLifecycle, PrimaryStoreThatCannotOpenFailsCreation) {
  ScratchDir Dir;
  std::string Error;
  Store S = openStore(StoreConfig{unusablePath(Dir), {}}, &Error);
  EXPECT_FALSE(S);
  EXPECT_FALSE(Error.empty());
  // A null slot only drops the message.
  const BridgeApi &B = bridge();
  vncas_options_handle O = B.vncas_cas_options_create();
  // The path string is a temporary that ends with this statement, while vncas_cas_create needs the
  // path on the next line, so the options must hold their own copy.
  B.vncas_cas_options_set_ondisk_path(O, unusablePath(Dir).c_str());
  EXPECT_EQ(B.vncas_cas_create(O, nullptr), nullptr);
  B.vncas_cas_options_dispose(O);
}

TEST(BridgeLifecycle, UpstreamStoreThatCannotOpenFailsCreationAndClosesThePrimary) {
  ScratchDir Dir;
  std::string Error;
  Store S = openStore(StoreConfig{Dir / "primary", {{"upstream-path", unusablePath(Dir)}}},
                      &Error);
  EXPECT_FALSE(S);
  EXPECT_FALSE(Error.empty());
  // The primary store was closed again and opens normally.
  Store Again = openStore(Dir / "primary");
  // Opening the same directory again would show a primary store left half open by the failed
  // creation.
  EXPECT_TRUE(Again);
}

// A shared cache the host may only read: loads and lookups are served, every
// write is refused with an error saying so.
TEST(BridgeLifecycle, StoreOnReadOnlyFileSystemServesLoadsAndRefusesWrites) {
  ScratchDir Dir;
  const BridgeApi &B = bridge();
  const std::string Key = "key";
  const auto *KeyBytes = reinterpret_cast<const uint8_t *>(Key.data());
  Digest Parent;
  {
    // The block closes the writable store before its directory is mounted read-only and opened a
    // second time.
    Store W = openStore(StoreConfig{Dir / "store", {{"no-logging", std::nullopt}}});
    ASSERT_TRUE(W);
    // The inner call runs first, because the parent needs the child's identifier as its reference.
    vncas_objectid P = storeObject(W.get(), "parent", {storeObject(W.get(), "child")});
    Parent = digestOf(W.get(), P);
    ASSERT_FALSE(B.vncas_actioncache_put_for_digest(W.get(), KeyBytes, Key.size(), P, false,
                                                    nullptr));
  }
  std::filesystem::create_directory(Dir / "view");
  // A machine may not permit mounts, so a failure here skips the test. M is declared before R and
  // so outlives it: the store is closed while M still exists.
  auto M = vorn::testing::Mount::readOnlyView(Dir / "store", Dir / "view");
  if (!M)
    GTEST_SKIP() << "cannot mount a read-only view here";
  std::string Error;
  Store R = openStore(StoreConfig{Dir / "view", {{"no-logging", std::nullopt}}}, &Error);
  ASSERT_TRUE(R) << Error;
  vncas_objectid P = idOf(R.get(), Parent);
  std::optional<LoadedObject> L = loadObject(R.get(), P);
  ASSERT_TRUE(L);
  EXPECT_EQ(L->Data, "parent");
  ASSERT_EQ(L->Refs.size(), 1u);
  EXPECT_EQ(loadObject(R.get(), L->Refs[0])->Data, "child");
  vncas_objectid Got{0};
  EXPECT_EQ(B.vncas_actioncache_get_for_digest(R.get(), KeyBytes, Key.size(), &Got, false,
                                               nullptr),
            VNCAS_LOOKUP_FOUND);
  EXPECT_EQ(Got.opaque, P.opaque);

  char *Message = nullptr;
  vncas_objectid New{0};
  EXPECT_TRUE(B.vncas_cas_store_object(R.get(), vncas_data{"new", 3}, nullptr, 0, &New, &Message));
  EXPECT_NE(takeString(Message).find("the store is open read-only"), std::string::npos);
  // This key has no entry yet, so the refusal cannot come from a clash with the one stored above.
  const std::string Other = "other key";
  EXPECT_TRUE(B.vncas_actioncache_put_for_digest(
      R.get(), reinterpret_cast<const uint8_t *>(Other.data()), Other.size(), P, false, &Message));
  EXPECT_NE(takeString(Message).find("the store is open read-only"), std::string::npos);
}

// An asynchronous load shows the configuration: without an upstream store a
// missing object is answered at once, with no diagnostic line.
TEST(BridgeLifecycle, EmptyOrNullUpstreamPathMeansNoUpstreamStore) {
  // A null value and an empty string reach the library as different arguments and must have the
  // same effect.
  for (bool NullValue : {false, true}) {
    ScratchDir Dir;
    std::optional<std::string> Value;
    if (!NullValue)
      Value = "";
    Store S = openStore(StoreConfig{Dir / "store", {{"upstream-path", Value}}});
    ASSERT_TRUE(S);
    vncas_objectid Missing = idOf(S.get(), objectDigest({}, "never stored"));
    // Capturing starts after the store is set up, so only output from the load counts.
    StderrCapture Capture;
    AsyncWaiter W;
    bridge().vncas_cas_load_object_async(S.get(), Missing, &W, AsyncWaiter::onLoad, nullptr);
    // Must come before wait(): it shows that the callback ran before the call returned, which
    // waiting first would hide.
    EXPECT_TRUE(W.done());
    // Logging was not turned off for this store, so an empty capture means that the load had
    // nothing to report.
    EXPECT_EQ(Capture.finish(), "");
    EXPECT_EQ(W.wait().Result, VNCAS_LOOKUP_NOT_FOUND);
  }
}

TEST(BridgeLifecycle, NoLoggingWithAnyValueSilencesDiagnostics) {
  // The value is ignored: even "false" turns logging off, since naming the option is enough.
  for (const char *Value : {static_cast<const char *>(nullptr), "", "false"}) {
    ScratchDir Dir;
    StoreConfig Config{Dir / "store", {}};
    Config.Options.emplace_back("no-logging",
                                Value ? std::optional<std::string>(Value) : std::nullopt);
    Store S = openStore(Config);
    ASSERT_TRUE(S);
    // The object has to exist, because loading an existing one prints a line by default, as the
    // last test shows. With a missing object the capture would be empty even with logging on.
    vncas_objectid ID = storeObject(S.get(), "present");
    StderrCapture Capture;
    AsyncWaiter W;
    bridge().vncas_cas_load_object_async(S.get(), ID, &W, AsyncWaiter::onLoad, nullptr);
    EXPECT_EQ(Capture.finish(), "");
    EXPECT_EQ(W.wait().Result, VNCAS_LOOKUP_FOUND);
  }
}

TEST(BridgeLifecycle, LoggingIsOnByDefault) {
  ScratchDir Dir;
  Store S = openStore(Dir / "store");
  vncas_objectid ID = storeObject(S.get(), "present");
  StderrCapture Capture;
  AsyncWaiter W;
  bridge().vncas_cas_load_object_async(S.get(), ID, &W, AsyncWaiter::onLoad, nullptr);
  // Comparing the whole capture also proves that there is exactly one line. The ID has no prefix
  // because the store was opened without prefix options.
  EXPECT_EQ(Capture.finish(),
            "load_object_async existing: vorncas://" + hex(digestOf(S.get(), ID)) + "\n");
}

} // namespace
