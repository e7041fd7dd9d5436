// Asynchronous load, get and put on the store's thread pool, cancellation
// handles, and the diagnostic lines that show which path a load took.
#include "BridgeStore.h"
#include "ObjectOps.h"

#include "vorn/support/raw_ostream.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

using namespace vorn;
using namespace vorn::bridge;

namespace {

/// Shared by a task and the host's cancellation handle; the task looks at it
/// exactly once, after its delay.
struct CancellableState {
  std::atomic<bool> cancelled{false};
};

struct CancellableHandle {
  std::shared_ptr<CancellableState> State;
};

// The delays give a host room to cancel before a task reaches its check point.
constexpr std::chrono::milliseconds LoadDelay(100);
constexpr std::chrono::milliseconds CacheDelay(50);

std::shared_ptr<CancellableState> makeState(vncas_cancellable_handle *Out) {
  auto State = std::make_shared<CancellableState>();
  if (Out)
    *Out = reinterpret_cast<vncas_cancellable_handle>(new CancellableHandle{State});
  return State;
}

/// Writes one whole line to standard error under logLock, unless logging is
/// off. The line goes out in one write so other writers cannot split it.
void writeLogLine(BridgeStore &S, std::string_view Line) {
  if (!S.loggingEnabled)
    return;
  std::lock_guard<std::mutex> Guard(S.logLock);
  raw_ostream &OS = *S.logStream;
  OS << Line;
  if (OS.GetNumBytesInBuffer() != 0)
    OS.flush();
}

std::string printID(BridgeStore &S, ObjectID ID) {
  std::span<const uint8_t> D = S.primaryDB().getDigest(ID);
  char *Text = nullptr;
  vncas_digest_print(wrap(&S), D.data(), D.size(), &Text, nullptr);
  std::string Printed = Text ? Text : "";
  std::free(Text);
  return Printed;
}

/// Runs the load and hands its outcome to the callback.
void finishLoad(BridgeStore &S, ObjectID ID, void *Context, vncas_load_object_callback Callback) {
  auto Loaded = loadWithUpstream(S, ID);
  if (!Loaded) {
    if (!Callback) {
      consumeError(Loaded.takeError());
      return;
    }
    Callback(Context, VNCAS_LOOKUP_ERROR, vncas_loaded_object{0},
             copyToCString(toString(Loaded.takeError())));
    return;
  }
  if (!Callback)
    return;
  if (!*Loaded)
    Callback(Context, VNCAS_LOOKUP_NOT_FOUND, vncas_loaded_object{0}, nullptr);
  else
    Callback(Context, VNCAS_LOOKUP_FOUND, vncas_loaded_object{(*Loaded)->getOpaqueData()},
             nullptr);
}

void callLoad(vncas_load_object_callback Callback, void *Context, vncas_lookup_result Result) {
  if (Callback)
    Callback(Context, Result, vncas_loaded_object{0}, nullptr);
}

void failLoad(vncas_load_object_callback Callback, void *Context, Error E) {
  if (!Callback) {
    consumeError(std::move(E));
    return;
  }
  Callback(Context, VNCAS_LOOKUP_ERROR, vncas_loaded_object{0}, copyToCString(toString(std::move(E))));
}

/// A key copied for a task; the host may reuse its buffer once the call
/// returns. A null key with a size is not copied but passed on as it came:
/// the synchronous call, run on the pool, refuses it.
class QueuedKey {
public:
  QueuedKey(const uint8_t *Key, size_t Size) : Bad(!Key && Size != 0), Size(Size) {
    if (!Bad)
      Copy.append(std::span<const uint8_t>(Key, Size));
  }
  const uint8_t *data() const { return Bad ? nullptr : Copy.data(); }
  size_t size() const { return Bad ? Size : Copy.size(); }

private:
  SmallBuffer<uint8_t, 32> Copy;
  bool Bad;
  size_t Size;
};

/// The start of a queued action-cache task: a cancellable one first waits
/// CacheDelay. Answers whether the host cancelled it, logging that as Name.
bool cancelledAfterDelay(BridgeStore &S, const CancellableState &State, bool Delay,
                         std::string_view Name) {
  if (Delay)
    std::this_thread::sleep_for(CacheDelay);
  if (!State.cancelled.load())
    return false;
  writeLogLine(S, std::string(Name) + " cancelled\n");
  return true;
}

/// The message of a synchronous call as a callback gets it: only with an
/// error; any other text is freed.
char *messageOnError(bool IsError, char *Message) {
  if (IsError)
    return Message;
  std::free(Message);
  return nullptr;
}

} // namespace

extern "C" {

VNCAS_API void vncas_cas_load_object_async(vncas_cas_handle Handle, vncas_objectid Raw,
                                           void *Context, vncas_load_object_callback Callback,
                                           vncas_cancellable_handle *Cancellable) {
  std::shared_ptr<CancellableState> State = makeState(Cancellable);
  BridgeStore *S = unwrap(Handle);
  if (!S) {
    failLoad(Callback, Context, nullStoreError("vncas_cas_load_object_async"));
    return;
  }
  auto ID = checkObjectID(*S, Raw.opaque, "vncas_cas_load_object_async");
  if (!ID) {
    failLoad(Callback, Context, ID.takeError());
    return;
  }
  std::string Printed = printID(*S, *ID);

  // Served at once, on this thread, without looking at the cancellation flag.
  if (S->primaryDB().getObjectPresence(*ID, true) != cas::ondisk::ObjectPresence::Missing) {
    writeLogLine(*S, "load_object_async existing: " + Printed + "\n");
    finishLoad(*S, *ID, Context, Callback);
    return;
  }
  if (!S->hasUpstream()) {
    callLoad(Callback, Context, VNCAS_LOOKUP_NOT_FOUND);
    return;
  }

  writeLogLine(*S, "load_object_async downstream begin: " + Printed + "\n");
  ObjectID Target = *ID;
  (void)S->threadPool->async([S, State, Context, Callback, Target, Printed] {
    std::this_thread::sleep_for(LoadDelay);
    if (State->cancelled.load()) {
      writeLogLine(*S, "load_object_async cancelled: " + Printed + "\n");
      callLoad(Callback, Context, VNCAS_LOOKUP_NOT_FOUND);
      return;
    }
    writeLogLine(*S, "load_object_async downstream end: " + Printed + "\n");
    if (S->simulateMissingObjects) {
      callLoad(Callback, Context, VNCAS_LOOKUP_NOT_FOUND);
      return;
    }
    finishLoad(*S, Target, Context, Callback);
  });
}

VNCAS_API void vncas_actioncache_get_for_digest_async(vncas_cas_handle Handle,
                                                      const uint8_t *Key, size_t Size,
                                                      bool Globally, void *Context,
                                                      vncas_actioncache_get_callback Callback,
                                                      vncas_cancellable_handle *Cancellable) {
  std::shared_ptr<CancellableState> State = makeState(Cancellable);
  BridgeStore *S = unwrap(Handle);
  if (!S) {
    // No pool to run on: the callback still runs exactly once.
    if (Callback)
      Callback(Context, VNCAS_LOOKUP_ERROR, vncas_objectid{0},
               copyToCString(toString(nullStoreError("vncas_actioncache_get_for_digest_async"))));
    return;
  }
  QueuedKey Copy(Key, Size);
  bool Delay = Cancellable != nullptr;
  (void)S->threadPool->async([S, State, Context, Callback, Copy, Globally, Delay] {
    if (cancelledAfterDelay(*S, *State, Delay, "actioncache_get_for_digest_async")) {
      if (Callback)
        Callback(Context, VNCAS_LOOKUP_NOT_FOUND, vncas_objectid{0}, nullptr);
      return;
    }
    vncas_objectid Value{0};
    char *Message = nullptr;
    vncas_lookup_result Result = vncas_actioncache_get_for_digest(
        wrap(S), Copy.data(), Copy.size(), &Value, Globally, &Message);
    if (Result != VNCAS_LOOKUP_FOUND)
      Value.opaque = 0;
    Message = messageOnError(Result == VNCAS_LOOKUP_ERROR, Message);
    if (Callback)
      Callback(Context, Result, Value, Message);
    else
      std::free(Message);
  });
}

VNCAS_API void vncas_actioncache_put_for_digest_async(vncas_cas_handle Handle,
                                                      const uint8_t *Key, size_t Size,
                                                      vncas_objectid Value, bool Globally,
                                                      void *Context,
                                                      vncas_actioncache_put_callback Callback,
                                                      vncas_cancellable_handle *Cancellable) {
  std::shared_ptr<CancellableState> State = makeState(Cancellable);
  BridgeStore *S = unwrap(Handle);
  if (!S) {
    if (Callback)
      Callback(Context, true,
               copyToCString(toString(nullStoreError("vncas_actioncache_put_for_digest_async"))));
    return;
  }
  QueuedKey Copy(Key, Size);
  bool Delay = Cancellable != nullptr;
  (void)S->threadPool->async([S, State, Context, Callback, Copy, Value, Globally, Delay] {
    if (cancelledAfterDelay(*S, *State, Delay, "actioncache_put_for_digest_async")) {
      if (Callback)
        Callback(Context, false, nullptr);
      return;
    }
    char *Message = nullptr;
    bool Failed = vncas_actioncache_put_for_digest(wrap(S), Copy.data(), Copy.size(), Value,
                                                   Globally, &Message);
    Message = messageOnError(Failed, Message);
    if (Callback)
      Callback(Context, Failed, Message);
    else
      std::free(Message);
  });
}

VNCAS_API void vncas_cancellable_cancel(vncas_cancellable_handle Handle) {
  if (auto *H = reinterpret_cast<CancellableHandle *>(Handle))
    H->State->cancelled.store(true, std::memory_order_seq_cst);
}

VNCAS_API void vncas_cancellable_dispose(vncas_cancellable_handle Handle) {
  delete reinterpret_cast<CancellableHandle *>(Handle);
}

} // extern "C"
