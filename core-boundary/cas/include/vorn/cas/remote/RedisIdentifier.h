// Identifiers of remote stores on a Redis server or a Redis Cluster:
//
//   redis://[user[:password]@]host:port[/db][?parameters]
//   redis+cluster://[user[:password]@]host:port[,host:port...][?parameters]
//
// Parameters, joined by '&': timeout-ms=N (connecting and each reply; default
// 2000) and hash=sha1|sha256 (the hash of the objects; default sha1).
//
// User and password may be percent-encoded. Without a password in the
// identifier it is taken from VORN_REDIS_PASSWORD, else from the file named by
// VORN_REDIS_PASSWORD_FILE (its first line). The password is kept apart from
// everything that is ever printed: describe() shows it as "***".
#pragma once

#include "vorn/support/Error.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::cas::remote {

/// How long a connection attempt or a reply may take unless the identifier
/// says otherwise.
inline constexpr std::chrono::milliseconds DefaultRedisTimeout{2000};

struct RedisEndpoint {
  std::string Host;
  uint16_t Port = 0;
  /// "host:port", as every error about this server names it.
  std::string name() const;
  friend bool operator==(const RedisEndpoint &, const RedisEndpoint &) = default;
};

struct RedisIdentifier {
  bool Cluster = false;
  /// The server, or the cluster nodes to ask for the slot map.
  std::vector<RedisEndpoint> Endpoints;
  std::string User;
  /// Secret: never put into a message.
  std::string Password;
  bool PasswordInIdentifier = false;
  unsigned Database = 0;
  std::chrono::milliseconds Timeout = DefaultRedisTimeout;
  std::string HashName = "SHA1";
  unsigned HashSize = 20;
  bool HashGiven = false;

  /// The identifier as it may be shown: the password replaced by "***".
  std::string describe() const;
};

/// True for text that names a Redis store (either scheme).
bool isRedisIdentifier(std::string_view Text);

/// Parses an identifier and fills in the password from the environment when
/// the identifier has none. Errors quote the identifier with its password
/// hidden.
Expected<RedisIdentifier> parseRedisIdentifier(std::string_view Text);

} // namespace vorn::cas::remote
