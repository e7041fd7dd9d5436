/*
 * Wraps the plug-in's C interface for the tests, turning handles, message strings and views into
 * C++ values that clean up after themselves. Stores are opened from a configuration and owned by
 * Store. The object helpers then take the raw handle, so the Store must outlive their use. A
 * failed call is reported as a test failure inside the helper, which still returns a neutral
 * value. objectDigest computes digests with OpenSSL and never asks the plug-in, which makes it an
 * independent check.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <openssl/evp.h>
#include <unistd.h>

namespace vorn::bridgetest {

// The text is copied first because the pointer is dead once the string is disposed of. Null is
// passed on to the dispose call as well.
std::string takeString(char *S) {
  std::string Text = S ? S : "";
  bridge().vncas_string_dispose(S);
  return Text;
}

Store &Store::operator=(Store &&O) noexcept {
  // Without this check a self-move would dispose of the handle and leave the store empty.
  if (this != &O) {
    reset();
    H = std::exchange(O.H, nullptr);
  }
  return *this;
}

// The handle is cleared before it is passed on, so a second reset() or the destructor finds
// nothing to dispose of.
void Store::reset() {
  if (H)
    bridge().vncas_cas_dispose(std::exchange(H, nullptr));
}

// A rejected option fails the test, but opening still goes ahead. When creation fails, a caller
// that passed Error gets the text and judges it; without Error the failure is reported here.
Store openStore(const StoreConfig &Config, std::string *Error) {
  const BridgeApi &B = bridge();
  vncas_options_handle O = B.vncas_cas_options_create();
  B.vncas_cas_options_set_ondisk_path(O, Config.Path.c_str());
  for (const auto &[Name, Value] : Config.Options) {
    char *Message = nullptr;
    bool Failed = B.vncas_cas_options_set_option(O, Name.c_str(),
                                                 Value ? Value->c_str() : nullptr, &Message);
    EXPECT_FALSE(Failed) << Name << ": " << (Message ? Message : "");
    takeString(Message);
  }
  char *Message = nullptr;
  vncas_cas_handle H = B.vncas_cas_create(O, &Message);
  // Released right after creation, whether or not that succeeded, so no path leaks the options.
  B.vncas_cas_options_dispose(O);
  std::string Text = takeString(Message);
  if (Error)
    *Error = Text;
  else
    EXPECT_NE(H, nullptr) << "opening " << Config.Path << ": " << Text;
  return Store(H);
}

Store openStore(const std::string &Path) { return openStore(StoreConfig{Path, {}}); }

Store openStoreWithUpstream(const std::string &Path, const std::string &UpstreamPath,
                            std::vector<std::pair<std::string, std::optional<std::string>>>
                                More) {
  StoreConfig Config{Path, {{"upstream-path", UpstreamPath}}};
  // The extra options follow upstream-path and keep their order.
  for (auto &Option : More)
    Config.Options.push_back(std::move(Option));
  return openStore(Config);
}

// Feeds the hash piece by piece. One reference and the data "a" make 8 + 20 + 8 + 1 = 37 bytes.
// References have a fixed size and need no length of their own.
Digest objectDigest(const std::vector<Digest> &RefDigests, std::string_view Data) {
  // Lowest byte first whatever the host's byte order: 258 becomes 02 01 followed by six zero
  // bytes.
  auto le64 = [](uint64_t V) {
    std::array<uint8_t, 8> B;
    for (unsigned I = 0; I != 8; ++I)
      B[I] = uint8_t(V >> (8 * I));
    return B;
  };
  EVP_MD_CTX *Ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(Ctx, EVP_sha1(), nullptr);
  auto Count = le64(RefDigests.size());
  EVP_DigestUpdate(Ctx, Count.data(), Count.size());
  for (const Digest &D : RefDigests)
    EVP_DigestUpdate(Ctx, D.data(), D.size());
  auto Size = le64(Data.size());
  EVP_DigestUpdate(Ctx, Size.data(), Size.size());
  EVP_DigestUpdate(Ctx, Data.data(), Data.size());
  Digest Out;
  unsigned Len = 0;
  EVP_DigestFinal_ex(Ctx, Out.data(), &Len);
  EVP_MD_CTX_free(Ctx);
  return Out;
}

std::string hex(const uint8_t *Bytes, size_t Size) {
  static const char Digits[] = "0123456789abcdef";
  std::string S;
  for (size_t I = 0; I != Size; ++I) {
    // High half first, so the byte 0xe1 gives "e1".
    S.push_back(Digits[Bytes[I] >> 4]);
    S.push_back(Digits[Bytes[I] & 15]);
  }
  return S;
}

vncas_objectid storeObject(vncas_cas_handle S, std::string_view Data,
                           const std::vector<vncas_objectid> &Refs) {
  vncas_objectid ID{0};
  char *Message = nullptr;
  bool Failed = bridge().vncas_cas_store_object(S, vncas_data{Data.data(), Data.size()},
                                                Refs.data(), Refs.size(), &ID, &Message);
  // The function returns a value, which rules out ASSERT. After a failure the caller goes on with
  // the ID as the call left it.
  EXPECT_FALSE(Failed) << takeString(Message);
  return ID;
}

Digest digestOf(vncas_cas_handle S, vncas_objectid ID) {
  vncas_digest D = bridge().vncas_objectid_get_digest(S, ID);
  // Zeroed, so that a view of the wrong size gives an all-zero digest and not stray bytes.
  Digest Out{};
  EXPECT_EQ(D.size, Out.size());
  if (D.size == Out.size())
    std::memcpy(Out.data(), D.bytes, Out.size());
  return Out;
}

vncas_objectid idOf(vncas_cas_handle S, const Digest &D) {
  vncas_objectid ID{0};
  char *Message = nullptr;
  EXPECT_FALSE(bridge().vncas_cas_get_objectid(S, D.data(), D.size(), &ID, &Message))
      << takeString(Message);
  return ID;
}

// Copies data and references out of the plug-in's views, so the result stays usable after the
// store is closed. A miss is a normal answer; an error also returns nothing but fails the test.
std::optional<LoadedObject> loadObject(vncas_cas_handle S, vncas_objectid ID) {
  const BridgeApi &B = bridge();
  vncas_loaded_object L{0};
  char *Message = nullptr;
  vncas_lookup_result R = B.vncas_cas_load_object(S, ID, &L, &Message);
  EXPECT_NE(R, VNCAS_LOOKUP_ERROR) << takeString(Message);
  if (R != VNCAS_LOOKUP_FOUND)
    return std::nullopt;
  LoadedObject Out;
  vncas_data Data = B.vncas_loaded_object_get_data(S, L);
  Out.Data.assign(static_cast<const char *>(Data.bytes), Data.size);
  vncas_object_refs Refs = B.vncas_loaded_object_get_refs(S, L);
  for (size_t I = 0, E = B.vncas_object_refs_get_count(S, Refs); I != E; ++I)
    Out.Refs.push_back(B.vncas_object_refs_get_id(S, Refs, I));
  return Out;
}

bool containsObject(vncas_cas_handle S, vncas_objectid ID, bool Globally) {
  vncas_lookup_result R = bridge().vncas_cas_contains_object(S, ID, Globally, nullptr);
  EXPECT_NE(R, VNCAS_LOOKUP_ERROR);
  return R == VNCAS_LOOKUP_FOUND;
}

StderrCapture::StderrCapture() {
  ScratchDir Dir;
  std::string Path = Dir / "stderr";
  FileFD = open(Path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  // The file lives on without a name for as long as a descriptor is open, so Dir may disappear at
  // the end of the constructor.
  unlink(Path.c_str());
  // Must come before dup2, which replaces descriptor 2 and would lose the original.
  SavedFD = dup(2);
  dup2(FileFD, 2);
}

StderrCapture::~StderrCapture() { finish(); }

std::string StderrCapture::finish() {
  // A negative SavedFD marks a finished capture. A later call, including the one from the
  // destructor, just returns the text again.
  if (SavedFD < 0)
    return Text;
  dup2(SavedFD, 2);
  close(SavedFD);
  SavedFD = -1;
  // Descriptor 2 shared its file offset with FileFD, which therefore stands at the end of what was
  // written.
  lseek(FileFD, 0, SEEK_SET);
  char Buf[4096];
  ssize_t N;
  while ((N = read(FileFD, Buf, sizeof(Buf))) > 0)
    Text.append(Buf, size_t(N));
  close(FileFD);
  FileFD = -1;
  return Text;
}

} // namespace vorn::bridgetest
