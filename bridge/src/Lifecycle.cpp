// Version query, string disposal, the options record and opening and closing
// of a store.
#include "BridgeStore.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <unistd.h>

using namespace vorn;
using namespace vorn::bridge;
using vorn::cas::ondisk::FaultInPolicy;
using vorn::cas::ondisk::UnifiedOnDiskCache;
using vorn::cas::remote::isRedisIdentifier;
using vorn::cas::remote::RedisStore;

namespace {

// The store names new objects by SHA-1 digests; what the host is told the
// schema is called is a separate text (see DigestText.cpp).
constexpr std::string_view StoreHashName = "SHA1";
constexpr unsigned StoreHashSize = 20;

// Serves both the primary path and a directory upstream, so the two stores are opened with the
// same hash name and digest size; copying nodes between them looks objects up by digest and relies
// on that.
Expected<std::unique_ptr<UnifiedOnDiskCache>> openStore(std::string_view Path) {
  // A shared cache the host may only read is opened read-only: loads are
  // served, writes fail with an error saying so.
  return UnifiedOnDiskCache::open(Path, std::nullopt, StoreHashName, StoreHashSize,
                                  FaultInPolicy::FullTree,
                                  vorn::cas::ondisk::AccessMode::ReadOnlyIfNotWritable);
}

// Takes the owner by reference and leaves it null, so a store that was never opened, such as an
// absent upstream, or one already closed passes through harmlessly.
void closeStore(std::unique_ptr<UnifiedOnDiskCache> &Store) {
  if (!Store)
    return;
  // Nobody is left to tell about a failed close: the handle is going away.
  consumeError(Store->close());
  Store.reset();
}

/// Applies one named option; false when the name is not an option. Names are
/// compared exactly, over their whole length.
bool applyOption(BridgeOptions &O, std::string_view Name, std::string_view Value) {
  // The length picks the few names worth comparing. A new option must go under the case equal to
  // its exact length: "upstream-path" has 13 characters and so shares a case with "second-prefix".
  // Under another case it would never match.
  switch (Name.size()) {
  case 10:
    // A bare switch: Value is ignored, so passing "false" still turns logging off.
    if (Name == "no-logging") {
      O.loggingEnabled = false;
      return true;
    }
    return false;
  case 12:
    if (Name == "first-prefix") {
      O.firstPrefix = Value;
      return true;
    }
    return false;
  case 13:
    if (Name == "second-prefix") {
      O.secondPrefix = Value;
      return true;
    }
    if (Name == "upstream-path") {
      O.upstreamPath = Value;
      return true;
    }
    return false;
  case 24:
    // Value is ignored here too; naming the option is enough to set it.
    if (Name == "simulate-missing-objects") {
      O.simulateMissingObjects = true;
      return true;
    }
    return false;
  default:
    return false;
  }
}

} // namespace

// Must allocate with malloc, because vncas_string_dispose releases the text with free. Text need
// not be NUL-terminated; the terminator is added here.
char *vorn::bridge::copyToCString(std::string_view Text) {
  char *Copy = static_cast<char *>(std::malloc(Text.size() + 1));
  if (!Copy)
    return nullptr;
  // An empty view may carry a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!Text.empty())
    std::memcpy(Copy, Text.data(), Text.size());
  Copy[Text.size()] = '\0';
  return Copy;
}

// If the copy cannot be allocated, the slot is set to null although there was an error, so a host
// has to go by the export's return value and not by the slot.
void vorn::bridge::reportError(Error E, char **ErrorSlot) {
  if (!E)
    return;
  if (!ErrorSlot) {
    consumeError(std::move(E));
    return;
  }
  *ErrorSlot = copyToCString(toString(std::move(E)));
}

Error vorn::bridge::nullStoreError(std::string_view Function) {
  return createStringError(std::errc::invalid_argument,
                           std::string(Function) + ": the store handle is null");
}

extern "C" {

VNCAS_API void vncas_get_plugin_version(uint32_t *Major, uint32_t *Minor) {
  if (Major)
    *Major = 0;
  if (Minor)
    *Minor = 1;
}

VNCAS_API void vncas_string_dispose(char *String) { std::free(String); }

VNCAS_API vncas_options_handle vncas_cas_options_create(void) {
  return wrap(new BridgeOptions());
}

VNCAS_API void vncas_cas_options_dispose(vncas_options_handle Options) { delete unwrap(Options); }

VNCAS_API void vncas_cas_options_set_ondisk_path(vncas_options_handle Options, const char *Path) {
  if (BridgeOptions *O = unwrap(Options))
    O->ondiskPath = Path ? Path : "";
}

// Answers true on failure, the reverse of applyOption. Setting the same prefix or path again
// replaces the earlier value.
VNCAS_API bool vncas_cas_options_set_option(vncas_options_handle Options, const char *Name,
                                            const char *Value, char **ErrorSlot) {
  // A null name becomes the empty text, which matches no option and ends in the unknown-option
  // error.
  std::string_view NameText = Name ? std::string_view(Name) : std::string_view();
  std::string_view ValueText = Value ? std::string_view(Value) : std::string_view();
  BridgeOptions *O = unwrap(Options);
  if (!O) {
    reportError(createStringError(std::errc::invalid_argument,
                                  "vncas_cas_options_set_option: the options handle is null "
                                  "(option '" +
                                      std::string(NameText) + "')"),
                ErrorSlot);
    return true;
  }
  if (applyOption(*O, NameText, ValueText))
    return false;
  reportError(createStringError(std::errc::invalid_argument,
                                "unknown option: " + std::string(NameText)),
              ErrorSlot);
  return true;
}

VNCAS_API void vncas_cas_options_set_client_version(vncas_options_handle, uint32_t, uint32_t) {}

// Everything that can report an error is opened into locals first; the record is built only once
// all of it has succeeded. The options are copied, not kept, so the host may dispose of them as
// soon as this returns.
VNCAS_API vncas_cas_handle vncas_cas_create(vncas_options_handle Options, char **ErrorSlot) {
  const BridgeOptions *O = unwrap(Options);
  if (!O) {
    reportError(createStringError(std::errc::invalid_argument,
                                  "vncas_cas_create: the options handle is null"),
                ErrorSlot);
    return nullptr;
  }

  auto Primary = openStore(O->ondiskPath);
  if (!Primary) {
    reportError(Primary.takeError(), ErrorSlot);
    return nullptr;
  }
  std::unique_ptr<UnifiedOnDiskCache> PrimaryStore = std::move(*Primary);

  std::unique_ptr<UnifiedOnDiskCache> UpstreamStore;
  std::unique_ptr<RedisStore> RemoteStore;
  // A Redis identifier is tested for first, since any other non-empty text is taken as a directory
  // path. An empty path leaves both upstream pointers null.
  if (isRedisIdentifier(O->upstreamPath)) {
    auto Remote = RedisStore::open(O->upstreamPath, StoreHashName, StoreHashSize);
    if (!Remote) {
      reportError(Remote.takeError(), ErrorSlot);
      // The upstream error has already been reported; a failure while closing the primary is
      // dropped and cannot replace it.
      closeStore(PrimaryStore);
      return nullptr;
    }
    RemoteStore = std::move(*Remote);
  } else if (!O->upstreamPath.empty()) {
    auto Upstream = openStore(O->upstreamPath);
    if (!Upstream) {
      reportError(Upstream.takeError(), ErrorSlot);
      closeStore(PrimaryStore);
      return nullptr;
    }
    UpstreamStore = std::move(*Upstream);
  }

  auto *S = new BridgeStore();
  S->firstPrefix = O->firstPrefix;
  S->secondPrefix = O->secondPrefix;
  S->simulateMissingObjects = O->simulateMissingObjects;
  S->loggingEnabled = O->loggingEnabled;
  S->primaryStore = std::move(PrimaryStore);
  S->upstreamStore = std::move(UpstreamStore);
  S->remoteStore = std::move(RemoteStore);
  S->primaryGraph = &S->primaryStore->getGraphDB();
  // Stays null for a Redis upstream as well, so a null graph does not mean there is no upstream;
  // loadWithUpstream therefore tests remoteStore before it.
  S->upstreamGraph = S->upstreamStore ? &S->upstreamStore->getGraphDB() : nullptr;
  // The descriptor belongs to the whole process, so disposing of one store must not close it.
  S->logStream = std::make_unique<raw_fd_ostream>(STDERR_FILENO, /*ShouldClose=*/false,
                                                  /*Unbuffered=*/true);
  S->threadPool = std::make_unique<StdThreadPool>();
  return wrap(S);
}

VNCAS_API void vncas_cas_dispose(vncas_cas_handle Handle) {
  BridgeStore *S = unwrap(Handle);
  if (!S)
    return;
  // The pool's destructor runs every queued task and waits for the running
  // ones, so every callback has been called before the stores close.
  S->threadPool.reset();
  // From here the cached graph pointers refer to closed databases; nothing may use them before the
  // record is deleted.
  closeStore(S->upstreamStore);
  S->remoteStore.reset();
  closeStore(S->primaryStore);
  delete S;
}

} // extern "C"
