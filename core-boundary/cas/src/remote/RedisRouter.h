// Sends commands to the server that holds their keys: the one server of a
// redis:// store, or for a cluster the master of each key's hash slot (slot
// map from CLUSTER SLOTS at connect; MOVED updates it, ASK sends one command
// to another node behind ASKING). Commands for one node travel as one
// pipeline; the pipelines of all nodes are written before any reply is read.
#pragma once

#include "RedisConnection.h"

#include "vorn/cas/remote/RedisIdentifier.h"
#include "vorn/support/Error.h"
#include "vorn/support/FunctionRef.h"

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vorn::cas::remote {

class RedisRouter {
public:
  /// Connects to the server, or reads the slot map of the cluster.
  static Expected<std::unique_ptr<RedisRouter>> connect(RedisIdentifier Id);
  ~RedisRouter();

  /// Runs Cmds and answers one reply each, in the same order. Commands to
  /// one node run in the order given; a cluster gives no order across nodes.
  /// Error replies are answered as replies, except redirections, which are
  /// followed.
  Expected<std::vector<RedisReply>> run(std::span<const RedisCommand> Cmds);

  /// Calls Fn with every key that matches Pattern, on every master (SCAN).
  Error scan(std::string_view Pattern, function_ref<void(std::string_view)> Fn);

  /// True when every command runs on one connection in the order given.
  bool keepsOrder() const { return !Id.Cluster; }
  const RedisIdentifier &identifier() const { return Id; }
  /// What errors call this store: "redis server host:port" or "redis cluster
  /// host:port,...".
  std::string serverName() const;
  /// The server that holds Key (for errors about one key).
  std::string serverOfKey(std::string_view Key) const;

private:
  explicit RedisRouter(RedisIdentifier Id);
  Error loadSlotMap();
  size_t nodeFor(const RedisEndpoint &E);
  Expected<std::vector<RedisReply>> runCluster(std::span<const RedisCommand> Cmds);

  RedisIdentifier Id;
  std::vector<std::unique_ptr<RedisConnection>> Nodes;
  /// Index into Nodes for every hash slot (cluster only).
  std::vector<uint32_t> SlotNode;
};

} // namespace vorn::cas::remote
