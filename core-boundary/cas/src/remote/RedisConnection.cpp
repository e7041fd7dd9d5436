// Connections to one Redis server over hiredis.
#include "RedisConnection.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>

#include <pthread.h>

namespace vorn::cas::remote {

namespace {

// Splits into whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us.
timeval toTimeval(std::chrono::milliseconds T) {
  timeval TV;
  TV.tv_sec = time_t(T.count() / 1000);
  TV.tv_usec = suseconds_t((T.count() % 1000) * 1000);
  return TV;
}

Error serverError(const RedisEndpoint &E, std::string Message) {
  return createStringError(std::errc::io_error, "redis server " + E.name() + ": " + Message);
}

// Queues one command in hiredis's output buffer; nothing is written to the socket here. Words go
// in as pointer and length, so they may hold zero bytes. Up to six words use the stack arrays,
// more use the vectors, and both may go once hiredis has formatted the command.
void appendCommand(redisContext *C, const RedisCommand &Cmd) {
  constexpr size_t Inline = 6;
  const char *ArgvInline[Inline];
  size_t LensInline[Inline];
  std::vector<const char *> ArgvHeap;
  std::vector<size_t> LensHeap;
  size_t N = Cmd.NumArgs + Cmd.More.size();
  const char **Argv = ArgvInline;
  size_t *Lens = LensInline;
  if (N > Inline) {
    ArgvHeap.resize(N);
    LensHeap.resize(N);
    Argv = ArgvHeap.data();
    Lens = LensHeap.data();
  }
  for (size_t I = 0; I != N; ++I) {
    std::string_view W = I < Cmd.NumArgs ? Cmd.Args[I] : Cmd.More[I - Cmd.NumArgs];
    Argv[I] = W.data();
    Lens[I] = W.size();
  }
  redisAppendCommandArgv(C, int(N), Argv, Lens);
}

/// A write to a connection the server has closed raises SIGPIPE, whose default
/// action ends the process; a plug-in host or a build must get an error value
/// instead. For its lifetime the signal is blocked on this thread, and one that
/// the guarded writes raised is taken off the thread's pending set before the
/// old mask comes back. The process's own disposition is left alone.
class SigpipeBlock {
public:
  SigpipeBlock() {
    sigemptyset(&Pipe);
    sigaddset(&Pipe, SIGPIPE);
    sigset_t Pending;
    sigpending(&Pending);
    // A SIGPIPE that was pending before belongs to someone else, so the destructor must leave it
    // in place.
    PendingBefore = sigismember(&Pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &Pipe, &Old);
  }
  ~SigpipeBlock() {
    // The signal calls below can change errno: sigtimedwait sets EAGAIN when nothing is pending.
    int SavedErrno = errno;
    if (!PendingBefore) {
      timespec Now{0, 0};
      // The zero time-out makes this a poll, which ends as soon as no SIGPIPE is pending.
      while (sigtimedwait(&Pipe, nullptr, &Now) == SIGPIPE) {
      }
    }
    // This has to follow the draining: unblocking first would deliver the pending signal and end
    // the process.
    pthread_sigmask(SIG_SETMASK, &Old, nullptr);
    errno = SavedErrno;
  }
  SigpipeBlock(const SigpipeBlock &) = delete;
  SigpipeBlock &operator=(const SigpipeBlock &) = delete;

private:
  sigset_t Pipe;
  sigset_t Old;
  bool PendingBefore = false;
};

} // namespace

RedisConnection::RedisConnection(RedisEndpoint Endpoint, const RedisIdentifier &Settings)
    : Endpoint(std::move(Endpoint)), Settings(Settings) {}

RedisConnection::~RedisConnection() { drop(); }

void RedisConnection::drop() {
  if (Context)
    redisFree(Context);
  // Null makes the next connect() open a new connection and a second drop() harmless.
  Context = nullptr;
}

// Reads errno and copies errstr before drop(), because redisFree closes the socket and frees the
// text. Call it directly after the failing hiredis call, while errno still belongs to that call.
Error RedisConnection::failure(std::string_view Doing) {
  std::string Why;
  if (!Context) {
    Why = "no connection";
  } else if (Context->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    Why = "no reply within " + std::to_string(Settings.Timeout.count()) + " ms";
  } else if (Context->err == REDIS_ERR_EOF) {
    Why = "the server closed the connection";
  } else {
    Why = Context->errstr[0] ? std::string(Context->errstr) : std::string(std::strerror(errno));
  }
  drop();
  return serverError(Endpoint, std::string(Doing) + ": " + Why);
}

// Logs in through call(), which calls connect() only while Context is null, so the two do not
// recurse. Each failure after the context exists drops it; otherwise the next connect() would take
// a half-prepared connection for a ready one.
Error RedisConnection::connect() {
  if (Context)
    return Error::success();
  timeval TV = toTimeval(Settings.Timeout);
  Context = redisConnectWithTimeout(Endpoint.Host.c_str(), Endpoint.Port, TV);
  if (!Context)
    return serverError(Endpoint, "cannot connect: out of memory");
  if (Context->err) {
    bool TimedOut = Context->err == REDIS_ERR_IO && (errno == EINPROGRESS || errno == EAGAIN ||
                                                     errno == ETIMEDOUT);
    std::string Why = TimedOut ? "no connection within " +
                                     std::to_string(Settings.Timeout.count()) + " ms"
                               : std::string(Context->errstr);
    drop();
    return serverError(Endpoint, "cannot connect: " + Why);
  }
  if (redisSetTimeout(Context, TV) != REDIS_OK)
    return failure("cannot set the time-out");

  if (!Settings.Password.empty()) {
    RedisCommand Auth;
    // Without a user name the one-argument form of AUTH is sent, which logs in the server's
    // default user.
    if (Settings.User.empty())
      Auth = RedisCommand{{"AUTH", Settings.Password}, 2};
    else
      Auth = RedisCommand{{"AUTH", Settings.User, Settings.Password}, 3};
    auto R = call(Auth);
    if (!R)
      return R.takeError();
    // An error reply is still a successful call() and leaves the connection open, so it has to be
    // checked and dropped here.
    if ((*R)->type == REDIS_REPLY_ERROR) {
      // The server's text names the failure, never the password.
      std::string Why(replyText(**R));
      drop();
      return serverError(Endpoint, "authentication failed: " + Why);
    }
  }
  // In the other cases AUTH or SELECT already waits for a reply.
  if (Settings.Password.empty() && Settings.Database == 0) {
    // A server that accepts connections but does not answer (paused, or
    // busy loading) is found out here rather than at the first real use.
    auto R = call(RedisCommand{{"PING"}, 1});
    if (!R)
      return R.takeError();
  }
  if (Settings.Database != 0) {
    // The command holds only a view of this string, so it needs a name that lives until call()
    // returns.
    std::string DB = std::to_string(Settings.Database);
    auto R = call(RedisCommand{{"SELECT", DB}, 2});
    if (!R)
      return R.takeError();
    if ((*R)->type == REDIS_REPLY_ERROR) {
      std::string Why(replyText(**R));
      drop();
      return serverError(Endpoint, "cannot select database " + DB + ": " + Why);
    }
  }
  return Error::success();
}

// Asking is either empty or has one entry per command. The matching receive() must get the same
// flags and count, or replies are paired with the wrong commands.
Error RedisConnection::send(std::span<const RedisCommand> Cmds, std::span<const uint8_t> Asking) {
  if (Error E = connect())
    return E;
  static constexpr RedisCommand AskingCmd{{"ASKING"}, 1};
  SigpipeBlock NoSigpipe;
  for (size_t I = 0; I != Cmds.size(); ++I) {
    if (!Asking.empty() && Asking[I])
      appendCommand(Context, AskingCmd);
    appendCommand(Context, Cmds[I]);
  }
  int Done = 0;
  // One call may write only part of the buffer; Done becomes nonzero once it is empty.
  while (!Done)
    if (redisBufferWrite(Context, &Done) != REDIS_OK)
      return failure("sending commands");
  return Error::success();
}

Error RedisConnection::receive(std::span<const uint8_t> Asking, size_t Count,
                               std::vector<RedisReply> &Out) {
  for (size_t I = 0; I != Count; ++I) {
    // With the flag set the loop runs twice: Skip 1 reads and frees the ASKING reply, Skip 0 keeps
    // the command's own.
    for (int Skip = (!Asking.empty() && Asking[I]) ? 1 : 0; Skip >= 0; --Skip) {
      void *Raw = nullptr;
      // A missing connection is an error here, not a reason to reconnect, since a new connection
      // owes no replies to the commands sent before.
      if (!Context || redisGetReply(Context, &Raw) != REDIS_OK)
        return failure("reading a reply");
      RedisReply R(static_cast<redisReply *>(Raw));
      if (Skip == 0)
        Out.push_back(std::move(R));
    }
  }
  return Error::success();
}

// Queues the command, then redisGetReply writes it out and blocks for the answer. No pipeline
// replies may be unread at this point, or the oldest of them would be returned instead.
Expected<RedisReply> RedisConnection::call(const RedisCommand &Cmd) {
  if (!Context)
    if (Error E = connect())
      return E;
  SigpipeBlock NoSigpipe;
  appendCommand(Context, Cmd);
  void *Raw = nullptr;
  // Only the command's first word goes into the error text, so the arguments of AUTH stay out of
  // it.
  if (redisGetReply(Context, &Raw) != REDIS_OK)
    return failure(std::string(Cmd.Args[0]));
  return RedisReply(static_cast<redisReply *>(Raw));
}

} // namespace vorn::cas::remote
