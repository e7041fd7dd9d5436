// The upstream store of the plug-in's two-store tests, seen from outside the
// plug-in: an on-disk store (through a second plug-in store on it), or a
// Redis server or cluster (through the raw client, in the key layout of
// core-boundary/cas/docs/redis-format.md). Tests speak digests, which mean
// the same in every kind of store.
#pragma once

#include "TestSupport.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::bridgetest {

struct UpstreamObject {
  std::string Data;
  std::vector<Digest> Refs;
};

enum class UpstreamKind { Directory, RedisServer, RedisCluster };
std::string kindName(UpstreamKind K);

class UpstreamSide {
public:
  virtual ~UpstreamSide();
  /// The value of the option "upstream-path".
  virtual std::string identifier() const = 0;
  virtual Digest store(std::string_view Data, const std::vector<Digest> &Refs = {}) = 0;
  virtual void putEntry(std::string_view Key, const Digest &Value) = 0;
  virtual std::optional<Digest> getEntry(std::string_view Key) = 0;
  virtual bool contains(const Digest &D) = 0;
  virtual std::optional<UpstreamObject> load(const Digest &D) = 0;

  /// A global get from a remote store brings the entry's whole graph down
  /// with it (or answers a miss); from a directory only the entry comes.
  virtual bool getBringsGraph() const = 0;
  /// A push to a directory copies nodes as the walk finishes them, so the
  /// children before a missing node are there; a remote push writes nothing
  /// for a graph with a hole.
  virtual bool pushWritesPartialGraph() const = 0;
};

/// A fresh (empty) upstream store of kind K. Redis kinds share one server or
/// cluster per test binary and empty it.
std::unique_ptr<UpstreamSide> makeUpstreamSide(UpstreamKind K, const ScratchDir &Dir);

/// The raw stored value of an object in a Redis store (for forging one).
std::string redisObjectValue(std::string_view Data, const std::vector<Digest> &Refs);
std::string redisObjectKey(const Digest &D);
std::string redisEntryKey(std::string_view Key);

} // namespace vorn::bridgetest
