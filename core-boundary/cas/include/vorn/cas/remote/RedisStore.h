// Objects and action-cache entries on a Redis server or cluster, in the key
// layout of docs/redis-format.md: objects under their digests, entries under
// their keys, with the hash name and digest size in every key's prefix so
// stores of different hashes never meet.
//
// Nothing read is trusted: every object's digest is recomputed from what the
// server sent before it is answered, and a mismatch is an error naming the
// digest and the server. Calls are safe from many threads; they take turns
// on the one set of connections.
#pragma once

#include "vorn/cas/remote/RedisIdentifier.h"
#include "vorn/support/Error.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct redisReply;

namespace vorn::cas::remote {

class RedisRouter;
struct ReplyDeleter;

/// An object as read from the server, its digest checked. The views point
/// into the server's reply, which the object keeps.
struct RemoteObject {
  std::shared_ptr<const void> Reply;
  /// The references' digests, one after another.
  std::span<const uint8_t> RefDigests;
  size_t NumRefs = 0;
  std::string_view Data;
};

/// An object ready to be written: its digest and its stored value.
struct EncodedObject {
  std::vector<uint8_t> Digest;
  std::string Value;
};

class RedisStore {
public:
  /// Connects to the store named by Identifier for objects of the hash
  /// HashName ("SHA1"/20 or "SHA256"/32).
  static Expected<std::unique_ptr<RedisStore>> open(std::string_view Identifier,
                                                    std::string_view HashName, unsigned HashSize);
  ~RedisStore();

  unsigned getHashSize() const { return HashSize; }
  const std::string &getHashName() const { return HashName; }
  /// The identifier with its password hidden.
  std::string describe() const;
  /// True when commands reach the servers in the order given (one server).
  bool keepsOrder() const;

  /// The stored value of an object.
  std::string encodeObject(std::span<const std::span<const uint8_t>> RefDigests,
                           std::span<const char> Data) const;

  /// Fetches objects by digest, pipelined: nothing for an object the server
  /// lacks; an error for one whose contents do not give its digest.
  Expected<std::vector<std::optional<RemoteObject>>>
  getObjects(std::span<const std::span<const uint8_t>> Digests);
  Expected<std::vector<bool>> containsObjects(std::span<const std::span<const uint8_t>> Digests);
  /// Writes objects, pipelined, in the order given on each server.
  Error putObjects(std::span<const EncodedObject> Objects);

  /// The digest recorded for an action-cache key; nothing when none is.
  Expected<std::optional<std::vector<uint8_t>>> getEntry(std::span<const uint8_t> Key);
  /// Records Key -> Digest unless the key has an entry (SET NX); answers the
  /// digest recorded afterwards: the first value wins.
  Expected<std::vector<uint8_t>> putEntry(std::span<const uint8_t> Key,
                                          std::span<const uint8_t> Digest);

  /// How many objects and entries of this store's hash the servers hold
  /// (walks every key of the store).
  struct Figures {
    uint64_t Objects = 0, ActionEntries = 0;
  };
  Expected<Figures> countKeys();

  /// Key names (for tests and tools that look at the server directly).
  std::string objectKey(std::span<const uint8_t> Digest) const;
  std::string entryKey(std::span<const uint8_t> Key) const;

private:
  RedisStore(std::unique_ptr<RedisRouter> Router, std::string HashName, unsigned HashSize);
  Error checkDigest(std::span<const uint8_t> Digest) const;
  Expected<std::optional<std::vector<uint8_t>>> getEntryLocked(std::span<const uint8_t> Key);
  /// Runs "Command <object key>" for each digest; Keys receives the keys.
  Expected<std::vector<std::unique_ptr<::redisReply, ReplyDeleter>>>
  runOnObjects(std::string_view Command, std::span<const std::span<const uint8_t>> Digests,
               std::vector<std::string> &Keys);

  std::unique_ptr<RedisRouter> Router;
  std::string HashName;
  unsigned HashSize;
  std::string Prefix;
  std::mutex Lock;
};

} // namespace vorn::cas::remote
