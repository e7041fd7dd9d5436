/*
 * Runs real redis-server processes on loopback ports for tests and talks to them through hiredis.
 * A server object picks a port, spawns the child and waits until its log and a PING both show it
 * is ready; commands then go out over a fresh connection each time. A cluster is three such
 * servers that divide the slots, are introduced to each other and are polled until they agree.
 * Startup failures are recorded as text, which emptiedSharedRedis reports as a test failure. The
 * shared instances are built on first use, so only tests that ask for them pay for the start.
 */
#include "vorn/testing/RedisServer.h"

#include "vorn/testing/Files.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace vorn::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Tests the port by binding it and letting it go again, so the answer holds only for that moment.
// A socket that cannot be made counts as not free.
bool portIsFree(uint16_t Port) {
  int FD = ::socket(AF_INET, SOCK_STREAM, 0);
  if (FD < 0)
    return false;
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(Port);
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool Free = ::bind(FD, reinterpret_cast<sockaddr *>(&A), sizeof(A)) == 0;
  ::close(FD);
  return Free;
}

/// A port that is free, and (for a cluster node) whose bus port, 10000
/// higher, is free too.
uint16_t pickFreePort(bool NeedBusPort) {
  for (int Attempt = 0; Attempt != 200; ++Attempt) {
    int FD = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    // Port 0 asks the kernel to choose a free port, which getsockname then reads back.
    A.sin_port = 0;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Len = sizeof(A);
    uint16_t Port = 0;
    if (::bind(FD, reinterpret_cast<sockaddr *>(&A), sizeof(A)) == 0 &&
        ::getsockname(FD, reinterpret_cast<sockaddr *>(&A), &Len) == 0)
      Port = ntohs(A.sin_port);
    ::close(FD);
    if (Port == 0)
      continue;
    // The limit keeps the sum within 16 bits: 55000 gives bus port 65000, while 60000 would give
    // 70000 and wrap to 4464.
    if (NeedBusPort && (Port > 55000 || !portIsFree(uint16_t(Port + 10000))))
      continue;
    return Port;
  }
  // 0 cannot be a real port here, so the constructor takes it as failure.
  return 0;
}

// Copies the reply tree into a value of its own, so the caller can free the hiredis reply straight
// after. Text is copied by length, which keeps zero bytes. Reply types without a case, such as
// nil, leave the value as default-constructed.
RedisValue convert(const redisReply *R) {
  RedisValue V;
  switch (R->type) {
  case REDIS_REPLY_STRING:
    V.Type = RedisValue::String;
    V.Text.assign(R->str, R->len);
    break;
  case REDIS_REPLY_STATUS:
    V.Type = RedisValue::Status;
    V.Text.assign(R->str, R->len);
    break;
  case REDIS_REPLY_ERROR:
    V.Type = RedisValue::Error;
    V.Text.assign(R->str, R->len);
    break;
  case REDIS_REPLY_INTEGER:
    V.Type = RedisValue::Integer;
    V.Int = R->integer;
    break;
  case REDIS_REPLY_ARRAY:
    V.Type = RedisValue::Array;
    for (size_t I = 0; I != R->elements; ++I)
      V.Elements.push_back(convert(R->element[I]));
    break;
  default:
    break;
  }
  return V;
}

// Sends one command over a connection of its own, so connection state such as a selected database
// does not carry over to the next. Connection failures and error replies from the server both come
// back as an Error value, with the reason in Text.
RedisValue sendTo(uint16_t Port, const std::string &Password,
                  const std::vector<std::string> &Args) {
  // Two seconds, for connecting and again for each read or write. A stopped server thus yields an
  // error instead of blocking the test.
  timeval TV{2, 0};
  redisContext *C = redisConnectWithTimeout("127.0.0.1", Port, TV);
  RedisValue Failed;
  Failed.Type = RedisValue::Error;
  // A null context has no errstr to read, but one that carries an error still has to be freed.
  if (!C || C->err) {
    Failed.Text = C ? C->errstr : "out of memory";
    if (C)
      redisFree(C);
    return Failed;
  }
  redisSetTimeout(C, TV);
  auto run = [&](const std::vector<std::string> &A) {
    std::vector<const char *> Argv;
    std::vector<size_t> Lens;
    for (const std::string &S : A) {
      Argv.push_back(S.data());
      Lens.push_back(S.size());
    }
    auto *R = static_cast<redisReply *>(redisCommandArgv(C, int(A.size()), Argv.data(), Lens.data()));
    // No reply means the connection failed or timed out; the reason is then in the context, not in
    // a reply.
    if (!R) {
      Failed.Text = C->errstr;
      return Failed;
    }
    RedisValue V = convert(R);
    freeReplyObject(R);
    return V;
  };
  if (!Password.empty()) {
    RedisValue Auth = run({"AUTH", Password});
    // When AUTH is refused, the command is not sent and the caller sees the server's own error.
    if (Auth.Type == RedisValue::Error) {
      redisFree(C);
      return Auth;
    }
  }
  RedisValue V = run(Args);
  redisFree(C);
  return V;
}

} // namespace

// Tries up to five ports, but only while the server exits at start. A spawn error or a timeout
// ends the loop, as another port would not cure it.
RedisServer::RedisServer(std::vector<std::string> ExtraArgs, bool ClusterNode) {
  // A port found free can be taken by another process before the server
  // binds it; the server then exits at start, and another port is tried.
  for (int Attempt = 0; Attempt != 5; ++Attempt) {
    Port = pickFreePort(ClusterNode);
    if (Port == 0) {
      Failure = "no free port";
      return;
    }
    // Kept as a member so that restart() reuses the same port and options. Without daemonizing,
    // the server stays the direct child, which Pid and waitpid rely on.
    Args = {"redis-server", "--port", std::to_string(Port), "--bind", "127.0.0.1",
            "--dir", Dir.path(), "--save", "", "--appendonly", "no", "--daemonize", "no",
            "--logfile", Dir / "server.log"};
    if (ClusterNode) {
      std::vector<std::string> C{"--cluster-enabled", "yes", "--cluster-config-file",
                                 Dir / "nodes.conf", "--cluster-node-timeout", "5000"};
      Args.insert(Args.end(), C.begin(), C.end());
    }
    Args.insert(Args.end(), ExtraArgs.begin(), ExtraArgs.end());
    if (start() || !ExitedAtStart)
      return;
  }
}

// kill() also waits for the child, so it is gone before the members are destroyed.
RedisServer::~RedisServer() {
  if (Pid > 0)
    kill(SIGKILL);
}

std::string RedisServer::identifier() const {
  return "redis://127.0.0.1:" + std::to_string(Port);
}

// Spawns the server from Args and returns true once it is ready. On false, Failure holds the
// reason, and ExitedAtStart tells an early exit from the other causes.
bool RedisServer::start() {
  ExitedAtStart = false;
  // Each start's log on its own, so that readiness is read from this one.
  std::string Log = Dir / "server.log";
  ::unlink(Log.c_str());
  // The pointers refer to the strings in Args, which must stay unchanged until the spawn call
  // returns.
  std::vector<char *> Argv;
  for (std::string &A : Args)
    Argv.push_back(A.data());
  Argv.push_back(nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, 1, (Dir / "server.out").c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must follow the opening of descriptor 1; duplicated earlier, stderr would go to the parent's
  // stdout.
  posix_spawn_file_actions_adddup2(&Actions, 1, 2);
  pid_t Child = -1;
  // The error is the return value, not errno, so strerror gets RC.
  int RC = posix_spawnp(&Child, "redis-server", &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  if (RC != 0) {
    Failure = "cannot start redis-server: " + std::string(std::strerror(RC));
    return false;
  }
  Pid = Child;
  // Ready once this server says it listens: an answer to a PING alone could
  // come from another process that holds the port.
  auto Deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < Deadline) {
    int WS = 0;
    // WNOHANG gives 0 while the child runs. Once it is reaped, Pid is reset so that no later
    // signal goes to a process that has reused the number.
    if (::waitpid(Pid, &WS, WNOHANG) == Pid) {
      Pid = -1;
      ExitedAtStart = true;
      Failure = "redis-server exited at start: " + readText(Dir / "server.out") + readText(Log);
      return false;
    }
    if (readText(Log).find("Ready to accept connections") != std::string::npos) {
      RedisValue V = command({"PING"});
      // NOAUTH counts as ready too: a server that demands a password has still processed the
      // command.
      if ((V.Type == RedisValue::Status && V.Text == "PONG") ||
          (V.Type == RedisValue::Error && V.Text.starts_with("NOAUTH")))
        return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Ends and reaps the silent child. ExitedAtStart stays false, so the constructor does not try
  // another port.
  kill(SIGKILL);
  Failure = "redis-server did not answer within 15 s";
  return false;
}

// Signals the server and blocks until it has ended, so Signal must be one that ends it. Does
// nothing when no child is running.
void RedisServer::kill(int Signal) {
  if (Pid <= 0)
    return;
  // A stopped process leaves a signal such as SIGTERM pending, and the wait below would not
  // return; it has to be continued first.
  if (Paused)
    ::kill(Pid, SIGCONT);
  Paused = false;
  ::kill(Pid, Signal);
  int WS = 0;
  while (::waitpid(Pid, &WS, 0) < 0 && errno == EINTR) {
  }
  Pid = -1;
}

// Starts again with the same Args, so identifier() stays valid. No other port is tried if this one
// has been taken meanwhile.
bool RedisServer::restart() {
  if (Pid > 0)
    kill(SIGKILL);
  return start();
}

// The kernel can still complete connections for a stopped process, so clients see timeouts, not
// refusals.
void RedisServer::pause() {
  if (Pid > 0 && ::kill(Pid, SIGSTOP) == 0)
    Paused = true;
}

void RedisServer::resume() {
  if (Pid > 0 && Paused)
    ::kill(Pid, SIGCONT);
  Paused = false;
}

RedisValue RedisServer::command(const std::vector<std::string> &Args) const {
  return sendTo(Port, Password, Args);
}

// The order matters: all three nodes run, then each gets its slots, then they meet. The first
// failure in starting or assigning slots ends construction with its text in Failure.
RedisCluster::RedisCluster() {
  for (int I = 0; I != 3; ++I) {
    Nodes.push_back(std::make_unique<RedisServer>(std::vector<std::string>{}, true));
    if (!Nodes.back()->ok()) {
      Failure = Nodes.back()->error();
      return;
    }
  }
  // Together the ranges cover all 16384 slots once: 5461 + 5462 + 5461.
  const char *Ranges[3][2] = {{"0", "5460"}, {"5461", "10922"}, {"10923", "16383"}};
  for (int I = 0; I != 3; ++I) {
    RedisValue V = Nodes[I]->command({"CLUSTER", "ADDSLOTSRANGE", Ranges[I][0], Ranges[I][1]});
    if (V.Type == RedisValue::Error) {
      Failure = "CLUSTER ADDSLOTSRANGE: " + V.Text;
      return;
    }
  }
  // Introducing node 0 to the others is enough, since gossip spreads the rest. MEET only begins
  // the handshake, hence the polling below.
  for (int I = 1; I != 3; ++I)
    Nodes[0]->command({"CLUSTER", "MEET", "127.0.0.1", std::to_string(Nodes[I]->port())});
  auto Deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < Deadline) {
    bool Ready = true;
    for (auto &N : Nodes) {
      RedisValue Info = N->command({"CLUSTER", "INFO"});
      RedisValue Slots = N->command({"CLUSTER", "SLOTS"});
      // Each node is asked for its own view, because one can see the full cluster before another
      // does. Three slot entries mean it knows the owner of each range.
      if (Info.Text.find("cluster_state:ok") == std::string::npos ||
          Info.Text.find("cluster_known_nodes:3") == std::string::npos ||
          Slots.Elements.size() != 3)
        Ready = false;
    }
    if (Ready)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Failure = "the cluster did not become ready within 30 s";
}

std::string RedisCluster::identifier() const {
  std::string Id = "redis+cluster://";
  for (size_t I = 0; I != Nodes.size(); ++I)
    Id += (I ? ",127.0.0.1:" : "127.0.0.1:") + std::to_string(Nodes[I]->port());
  return Id;
}

// Starts at node 0 and follows MOVED replies, for at most four sends in all. Other replies, errors
// included, go back unchanged.
RedisValue RedisCluster::command(const std::vector<std::string> &Args) const {
  uint16_t Port = Nodes[0]->port();
  for (int Hop = 0; Hop != 4; ++Hop) {
    RedisValue V = sendTo(Port, Nodes[0]->Password, Args);
    if (V.Type != RedisValue::Error || !V.Text.starts_with("MOVED "))
      return V;
    // Only the number after the last colon is used, as all nodes share the loopback host: a reply
    // ending in ":6381" leads to port 6381.
    Port = uint16_t(std::atoi(V.Text.c_str() + V.Text.rfind(':') + 1));
  }
  RedisValue Failed;
  Failed.Type = RedisValue::Error;
  Failed.Text = "too many redirections";
  return Failed;
}

// FLUSHALL empties only the node that receives it, and each node holds its own slots' keys.
void RedisCluster::flushAll() {
  for (auto &N : Nodes)
    N->command({"FLUSHALL"});
}

namespace {
/// One T for the process, made on first use and deleted at exit.
template <typename T> T &sharedInstance() {
  // The initializer runs once even when threads race to it. The exit handler runs the destructor,
  // which stops the child processes.
  static T *Shared = [] {
    auto *Made = new T();
    std::atexit([] { delete &sharedInstance<T>(); });
    return Made;
  }();
  return *Shared;
}
} // namespace

RedisServer &sharedRedisServer() { return sharedInstance<RedisServer>(); }
RedisCluster &sharedRedisCluster() { return sharedInstance<RedisCluster>(); }

} // namespace vorn::testing

namespace vorn::testing {

// Clears what earlier tests stored and returns the identifier to connect to. When the server is
// not usable it records a non-fatal failure and returns "", so the caller carries on and must
// check for that.
std::string emptiedSharedRedis(bool Cluster) {
  if (Cluster) {
    RedisCluster &C = sharedRedisCluster();
    if (!C.ok()) {
      ADD_FAILURE() << C.error();
      return "";
    }
    C.flushAll();
    return C.identifier();
  }
  RedisServer &S = sharedRedisServer();
  if (!S.ok()) {
    ADD_FAILURE() << S.error();
    return "";
  }
  S.command({"FLUSHALL"});
  return S.identifier();
}

} // namespace vorn::testing
