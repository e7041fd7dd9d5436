// One connection to one Redis server: connecting with a time-out, logging in,
// choosing the database, and pipelines (many commands written at once, then
// one reply read per command). After an I/O error or a time-out the
// connection is dropped; the next use connects afresh, so a restarted server
// is picked up again.
#pragma once

#include "vorn/cas/remote/RedisIdentifier.h"
#include "vorn/support/Error.h"

#include <hiredis/hiredis.h>

#include <array>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace vorn::cas::remote {

/// A command of up to six words. The words are views: whoever builds the
/// command keeps the bytes alive until its reply is read. Args[1] is the key
/// (the first key of a multi-key command, which must not go to a cluster).
struct RedisCommand {
  std::array<std::string_view, 6> Args;
  unsigned NumArgs = 0;
  /// More words after Args (keys of a multi-key command).
  std::span<const std::string_view> More = {};
  std::string_view key() const { return NumArgs > 1 ? Args[1] : std::string_view(); }
};

struct ReplyDeleter {
  void operator()(redisReply *R) const { freeReplyObject(R); }
};
using RedisReply = std::unique_ptr<redisReply, ReplyDeleter>;

/// The text of an error or status reply.
inline std::string_view replyText(const redisReply &R) { return std::string_view(R.str, R.len); }

class RedisConnection {
public:
  /// Settings supplies login, database and time-out; it must outlive this.
  RedisConnection(RedisEndpoint Endpoint, const RedisIdentifier &Settings);
  ~RedisConnection();
  RedisConnection(const RedisConnection &) = delete;
  RedisConnection &operator=(const RedisConnection &) = delete;

  const RedisEndpoint &endpoint() const { return Endpoint; }

  /// Connects (and logs in) unless connected.
  Error connect();
  /// Writes Cmds out as one pipeline. Where Asking[I] is set, an ASKING
  /// command goes before command I (its reply is dropped by receive).
  Error send(std::span<const RedisCommand> Cmds, std::span<const uint8_t> Asking = {});
  /// Reads the replies of the last send, in order, into Out.
  Error receive(std::span<const uint8_t> Asking, size_t Count, std::vector<RedisReply> &Out);
  /// One command, one reply.
  Expected<RedisReply> call(const RedisCommand &Cmd);

private:
  /// The error for the context's failure; drops the connection.
  Error failure(std::string_view Doing);
  void drop();

  RedisEndpoint Endpoint;
  const RedisIdentifier &Settings;
  redisContext *Context = nullptr;
};

} // namespace vorn::cas::remote
