// Scratch directories, stores opened through the plug-in, expected digests
// and capture of the plug-in's diagnostic lines, for the plug-in's tests.
#pragma once

#include "BridgeApi.h"

#include "vorn/testing/Files.h"
#include "vorn/testing/ScratchDir.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::bridgetest {

using vorn::testing::ScratchDir;
using vorn::testing::splitLines;

/// Takes ownership of a string from the plug-in: its text ("" for null),
/// released with vncas_string_dispose.
std::string takeString(char *S);

/// What a store is opened with: the on-disk path and named options in order
/// (a null value is passed as a null pointer).
struct StoreConfig {
  std::string Path;
  std::vector<std::pair<std::string, std::optional<std::string>>> Options;
};

/// An open store, disposed of at the end of the scope.
class Store {
public:
  Store() = default;
  explicit Store(vncas_cas_handle H) : H(H) {}
  Store(Store &&O) noexcept : H(std::exchange(O.H, nullptr)) {}
  Store &operator=(Store &&O) noexcept;
  ~Store() { reset(); }
  void reset();
  vncas_cas_handle get() const { return H; }
  explicit operator bool() const { return H != nullptr; }

private:
  vncas_cas_handle H = nullptr;
};

/// Opens a store; on failure the store is empty and *Error (when given) holds
/// the message.
Store openStore(const StoreConfig &Config, std::string *Error = nullptr);
Store openStore(const std::string &Path);
/// A store at Path whose upstream store is at UpstreamPath.
Store openStoreWithUpstream(const std::string &Path, const std::string &UpstreamPath,
                            std::vector<std::pair<std::string, std::optional<std::string>>>
                                More = {});

/// A fixture with one fresh store, S, in a scratch directory.
class OneStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    Handle = openStore(Dir / "store");
    ASSERT_TRUE(Handle);
    S = Handle.get();
  }
  ScratchDir Dir;
  Store Handle;
  vncas_cas_handle S = nullptr;
};

using Digest = std::array<uint8_t, 20>;

/// The digest the store gives an object: SHA-1 over the reference count, the
/// references' digests, the data size and the data.
Digest objectDigest(const std::vector<Digest> &RefDigests, std::string_view Data);
std::string hex(const uint8_t *Bytes, size_t Size);
inline std::string hex(const Digest &D) { return hex(D.data(), D.size()); }

/// Stores an object (failing the current test on an error) and answers its ID.
vncas_objectid storeObject(vncas_cas_handle S, std::string_view Data,
                           const std::vector<vncas_objectid> &Refs = {});
/// The digest of an object of S.
Digest digestOf(vncas_cas_handle S, vncas_objectid ID);
/// The ID in S of a digest (failing the current test on an error).
vncas_objectid idOf(vncas_cas_handle S, const Digest &D);
/// Loads an object; the data and reference IDs, or nothing when not found.
struct LoadedObject {
  std::string Data;
  std::vector<vncas_objectid> Refs;
};
std::optional<LoadedObject> loadObject(vncas_cas_handle S, vncas_objectid ID);
bool containsObject(vncas_cas_handle S, vncas_objectid ID, bool Globally);

/// Redirects file descriptor 2 into a scratch file until finish().
class StderrCapture {
public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture &) = delete;
  StderrCapture &operator=(const StderrCapture &) = delete;
  /// Restores file descriptor 2 and answers what was written meanwhile.
  std::string finish();

private:
  int SavedFD = -1;
  int FileFD = -1;
  std::string Text;
};

} // namespace vorn::bridgetest
