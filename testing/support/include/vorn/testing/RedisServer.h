// Real redis-server processes for tests and benchmarks: each on 127.0.0.1 at
// a free port, in its own scratch directory, ended by its PID. A three-master
// cluster is made from three of them. The raw client here talks to them
// directly, to look at or tamper with what a store wrote.
#pragma once

#include "vorn/testing/ScratchDir.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vorn::testing {

/// A reply as the raw client reads it.
struct RedisValue {
  enum Kind { Nil, String, Status, Error, Integer, Array } Type = Nil;
  std::string Text;
  long long Int = 0;
  std::vector<RedisValue> Elements;
};

class RedisServer {
public:
  /// Starts a server with ExtraArgs (redis-server options such as
  /// "--maxmemory", "2mb"); ok() tells whether it runs.
  explicit RedisServer(std::vector<std::string> ExtraArgs = {}, bool ClusterNode = false);
  ~RedisServer();
  RedisServer(const RedisServer &) = delete;
  RedisServer &operator=(const RedisServer &) = delete;

  bool ok() const { return Pid > 0; }
  const std::string &error() const { return Failure; }
  uint16_t port() const { return Port; }
  pid_t pid() const { return Pid; }
  /// "redis://127.0.0.1:<port>".
  std::string identifier() const;

  /// Ends the process with Signal and reaps it.
  void kill(int Signal);
  /// Starts the server again on the same port, directory and options.
  bool restart();
  /// SIGSTOP and SIGCONT.
  void pause();
  void resume();

  /// Sends one command on a fresh connection (with Password when set).
  RedisValue command(const std::vector<std::string> &Args) const;
  std::string Password;

private:
  bool start();
  ScratchDir Dir;
  std::vector<std::string> Args;
  uint16_t Port = 0;
  pid_t Pid = -1;
  bool Paused = false;
  bool ExitedAtStart = false; // the last start() ended with the server's exit
  std::string Failure;
};

/// Three masters sharing the 16384 hash slots.
class RedisCluster {
public:
  RedisCluster();
  bool ok() const { return Failure.empty(); }
  const std::string &error() const { return Failure; }
  /// "redis+cluster://127.0.0.1:<port>,127.0.0.1:<port>,127.0.0.1:<port>".
  std::string identifier() const;
  RedisServer &node(size_t I) { return *Nodes[I]; }
  /// Sends a command to the node that holds its key (Args[1]), following MOVED.
  RedisValue command(const std::vector<std::string> &Args) const;
  /// Empties every node.
  void flushAll();

private:
  std::vector<std::unique_ptr<RedisServer>> Nodes;
  std::string Failure;
};

/// The server and the cluster of this process, each started on first use and
/// ended at exit: starting a cluster is the slow part of a test.
RedisServer &sharedRedisServer();
RedisCluster &sharedRedisCluster();
/// The shared server's or cluster's identifier, emptied for a fresh test;
/// empty (and the current test failed) when it does not run.
std::string emptiedSharedRedis(bool Cluster);

} // namespace vorn::testing
