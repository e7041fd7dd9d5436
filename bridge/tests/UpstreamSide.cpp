/*
 * Gives the tests direct access to an upstream store, apart from the primary store under test.
 * makeUpstreamSide chooses the implementation: DirectorySide opens a second store through the
 * plug-in, while RedisSide sends commands through a function it is given, so one class serves both
 * a single server and a cluster. Callers work with digests because an identifier belongs to one
 * store. The free functions at the end define the Redis keys and values, and RedisSide both writes
 * and parses that layout.
 */
#include "UpstreamSide.h"

#include "vorn/testing/RedisServer.h"

#include <cstring>
#include <functional>

namespace vorn::bridgetest {

using vorn::testing::RedisCluster;
using vorn::testing::RedisServer;
using vorn::testing::RedisValue;

namespace {

constexpr std::string_view KeyPrefix = "vorn:sha1-20:";

class DirectorySide final : public UpstreamSide {
public:
  // Up is opened from this->Path because the parameter has already been moved from. This relies on
  // Path being declared before Up, as members are initialised in declaration order.
  explicit DirectorySide(std::string Path) : Path(std::move(Path)), Up(openStore(this->Path)) {}
  std::string identifier() const override { return Path; }
  // References arrive as digests and are turned into identifiers of Up first, which works even for
  // children that are not stored there.
  Digest store(std::string_view Data, const std::vector<Digest> &Refs) override {
    std::vector<vncas_objectid> IDs;
    for (const Digest &D : Refs)
      IDs.push_back(idOf(Up.get(), D));
    return digestOf(Up.get(), storeObject(Up.get(), Data, IDs));
  }
  void putEntry(std::string_view Key, const Digest &Value) override {
    char *Text = nullptr;
    bool Failed = bridge().vncas_actioncache_put_for_digest(
        Up.get(), reinterpret_cast<const uint8_t *>(Key.data()), Key.size(), idOf(Up.get(), Value),
        false, &Text);
    EXPECT_FALSE(Failed) << takeString(Text);
  }
  std::optional<Digest> getEntry(std::string_view Key) override {
    vncas_objectid V{0};
    char *Text = nullptr;
    vncas_lookup_result R = bridge().vncas_actioncache_get_for_digest(
        Up.get(), reinterpret_cast<const uint8_t *>(Key.data()), Key.size(), &V, false, &Text);
    EXPECT_NE(R, VNCAS_LOOKUP_ERROR) << takeString(Text);
    if (R != VNCAS_LOOKUP_FOUND)
      return std::nullopt;
    return digestOf(Up.get(), V);
  }
  bool contains(const Digest &D) override { return containsObject(Up.get(), idOf(Up.get(), D), false); }
  std::optional<UpstreamObject> load(const Digest &D) override {
    auto L = loadObject(Up.get(), idOf(Up.get(), D));
    if (!L)
      return std::nullopt;
    UpstreamObject O{L->Data, {}};
    // The identifiers in L mean something only within Up, so they are translated back to digests
    // before they leave.
    for (vncas_objectid R : L->Refs)
      O.Refs.push_back(digestOf(Up.get(), R));
    return O;
  }
  bool getBringsGraph() const override { return false; }
  bool pushWritesPartialGraph() const override { return true; }

private:
  std::string Path;
  Store Up;
};

class RedisSide final : public UpstreamSide {
public:
  RedisSide(std::string Identifier, std::function<RedisValue(const std::vector<std::string> &)> Run)
      : Identifier(std::move(Identifier)), Run(std::move(Run)) {}
  std::string identifier() const override { return Identifier; }
  Digest store(std::string_view Data, const std::vector<Digest> &Refs) override {
    // Redis accepts any bytes under any key, so the digest has to be computed here for the key to
    // match the value.
    Digest D = objectDigest(Refs, Data);
    RedisValue V = Run({"SET", redisObjectKey(D), redisObjectValue(Data, Refs)});
    EXPECT_EQ(V.Type, RedisValue::Status) << V.Text;
    return D;
  }
  // With NX, SET writes only when the key is absent and otherwise replies with nil. Recording the
  // same key twice therefore fails the expectation.
  void putEntry(std::string_view Key, const Digest &Value) override {
    RedisValue V = Run({"SET", redisEntryKey(Key),
                        std::string(reinterpret_cast<const char *>(Value.data()), Value.size()), "NX"});
    EXPECT_EQ(V.Type, RedisValue::Status) << V.Text;
  }
  std::optional<Digest> getEntry(std::string_view Key) override {
    RedisValue V = Run({"GET", redisEntryKey(Key)});
    // An entry is exactly 20 raw digest bytes. A missing key or a value of another length counts
    // as no entry.
    if (V.Type != RedisValue::String || V.Text.size() != 20)
      return std::nullopt;
    Digest D;
    std::memcpy(D.data(), V.Text.data(), 20);
    return D;
  }
  bool contains(const Digest &D) override {
    return Run({"EXISTS", redisObjectKey(D)}).Int == 1;
  }
  std::optional<UpstreamObject> load(const Digest &D) override {
    RedisValue V = Run({"GET", redisObjectKey(D)});
    if (V.Type != RedisValue::String || V.Text.size() < 4)
      return std::nullopt;
    uint32_t N = 0;
    // The count is stored lowest byte first: 02 01 00 00 reads as 2 + 256 = 258. The cast to
    // uint8_t keeps bytes from 0x80 up from being sign-extended into the higher bits.
    for (int I = 0; I != 4; ++I)
      N |= uint32_t(uint8_t(V.Text[I])) << (8 * I);
    // Checked before any copying: two references need 4 + 40 = 44 bytes. The product is widened to
    // size_t because 214748365 * 20 would wrap to 4 in 32 bits and pass.
    if (4 + size_t(N) * 20 > V.Text.size())
      return std::nullopt;
    UpstreamObject O;
    for (uint32_t I = 0; I != N; ++I) {
      Digest R;
      std::memcpy(R.data(), V.Text.data() + 4 + I * 20, 20);
      O.Refs.push_back(R);
    }
    // Whatever follows the references is the data. With nothing left, substr starts at the end and
    // gives an empty string.
    O.Data = V.Text.substr(4 + size_t(N) * 20);
    return O;
  }
  bool getBringsGraph() const override { return true; }
  bool pushWritesPartialGraph() const override { return false; }

private:
  std::string Identifier;
  std::function<RedisValue(const std::vector<std::string> &)> Run;
};

} // namespace

UpstreamSide::~UpstreamSide() = default;

std::string kindName(UpstreamKind K) {
  switch (K) {
  case UpstreamKind::Directory:
    return "Directory";
  case UpstreamKind::RedisServer:
    return "RedisServer";
  case UpstreamKind::RedisCluster:
    return "RedisCluster";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

// The "o:" and "ac:" parts keep objects and entries apart. Entry keys may hold arbitrary bytes and
// are written in hex, so "k" ends in "ac:6b".
std::string redisObjectKey(const Digest &D) { return std::string(KeyPrefix) + "o:" + hex(D); }
std::string redisEntryKey(std::string_view Key) {
  return std::string(KeyPrefix) + "ac:" +
         hex(reinterpret_cast<const uint8_t *>(Key.data()), Key.size());
}

// Two references and the data "root" make 4 + 40 + 4 = 48 bytes. Unlike the input to objectDigest,
// the count takes four bytes and the data size is not written.
std::string redisObjectValue(std::string_view Data, const std::vector<Digest> &Refs) {
  std::string V(4, '\0');
  for (int I = 0; I != 4; ++I)
    V[I] = char(uint32_t(Refs.size()) >> (8 * I));
  for (const Digest &D : Refs)
    V.append(reinterpret_cast<const char *>(D.data()), D.size());
  V.append(Data);
  return V;
}

// Answers null, with a test failure recorded, when the Redis server or cluster is not available,
// so callers must check the result.
std::unique_ptr<UpstreamSide> makeUpstreamSide(UpstreamKind K, const ScratchDir &Dir) {
  switch (K) {
  case UpstreamKind::Directory:
    return std::make_unique<DirectorySide>(Dir / "upstream");
  case UpstreamKind::RedisServer: {
    RedisServer &S = vorn::testing::sharedRedisServer();
    if (!S.ok()) {
      ADD_FAILURE() << S.error();
      return nullptr;
    }
    // The server is shared between tests, so it is emptied first. This also wipes the contents of
    // any side made earlier on the same server.
    S.command({"FLUSHALL"});
    return std::make_unique<RedisSide>(
        S.identifier(), [&S](const std::vector<std::string> &A) { return S.command(A); });
  }
  case UpstreamKind::RedisCluster: {
    RedisCluster &C = vorn::testing::sharedRedisCluster();
    if (!C.ok()) {
      ADD_FAILURE() << C.error();
      return nullptr;
    }
    C.flushAll();
    // The function keeps a reference to the shared cluster, not a copy, so the cluster must
    // outlive the returned side.
    return std::make_unique<RedisSide>(
        C.identifier(), [&C](const std::vector<std::string> &A) { return C.command(A); });
  }
  }
  return nullptr;
}

} // namespace vorn::bridgetest
