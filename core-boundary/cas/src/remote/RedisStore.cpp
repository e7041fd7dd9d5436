// Objects and action-cache entries on Redis: key names, stored values and
// their checks.
#include "vorn/cas/remote/RedisStore.h"

#include "RedisRouter.h"
#include "vorn/cas/ondisk/ObjectDigest.h"
#include "vorn/cas/CASID.h"
#include "vorn/support/Hex.h"

#include <algorithm>
#include <cstring>

namespace vorn::cas::remote {

namespace {

/// Bytes before an object's reference digests: the reference count.
constexpr size_t CountBytes = 4;

// Changes ASCII letters alone and passes other bytes through, so the result does not depend on the
// locale. Key names are built from it, and two processes must arrive at the same bytes to find
// each other's objects.
std::string lowerCase(std::string_view S) {
  std::string Out(S);
  for (char &C : Out)
    if (C >= 'A' && C <= 'Z')
      C = char(C - 'A' + 'a');
  return Out;
}

std::string digestText(std::span<const uint8_t> Digest) { return CASID::create(Digest).toString(); }

/// An error or unexpected reply to Command for Key.
Error unexpectedReply(const RedisRouter &R, std::string_view Command, std::string_view Key,
                      const redisReply &Reply) {
  // An error reply carries the server's own text. For other types the numeric hiredis type is what
  // remains to report.
  std::string What = Reply.type == REDIS_REPLY_ERROR
                         ? std::string(replyText(Reply))
                         : "unexpected reply of type " + std::to_string(Reply.type);
  return createStringError(std::errc::io_error, R.serverOfKey(Key) + ": " + std::string(Command) +
                                                    " " + std::string(Key) + ": " + What);
}

} // namespace

// A HashName of "ABC" with a HashSize of 32 gives the Prefix "vorn:abc-32:", so stores with
// different hashes can share one server without mixing keys. Prefix reads this->HashName because
// the parameter of that name is moved from; HashName must therefore be declared before Prefix in
// the class.
RedisStore::RedisStore(std::unique_ptr<RedisRouter> Router, std::string HashName,
                       unsigned HashSize)
    : Router(std::move(Router)), HashName(std::move(HashName)), HashSize(HashSize),
      Prefix("vorn:" + lowerCase(this->HashName) + "-" + std::to_string(HashSize) + ":") {}

RedisStore::~RedisStore() = default;

// The hash and the identifier are checked before the connection is made, so a wrong argument is
// reported without touching the network.
Expected<std::unique_ptr<RedisStore>> RedisStore::open(std::string_view Identifier,
                                                       std::string_view HashName,
                                                       unsigned HashSize) {
  // getObjects dereferences the result of this same lookup without a test and relies on this check
  // having passed.
  if (!ondisk::getHashKind(HashName, HashSize))
    return createStringError(std::errc::invalid_argument,
                             "unknown hash " + std::string(HashName) + " of " +
                                 std::to_string(HashSize) + " bytes for a Redis store");
  auto Id = parseRedisIdentifier(Identifier);
  if (!Id)
    return Id.takeError();
  // An identifier that names no hash takes the caller's. The comparison is exact, including case,
  // although key names use the lower-cased name.
  if (Id->HashGiven && (Id->HashName != HashName || Id->HashSize != HashSize))
    return createStringError(std::errc::invalid_argument,
                             "Redis store " + Id->describe() + " is named for " + Id->HashName +
                                 " objects, but " + std::string(HashName) + " objects are kept here");
  auto Router = RedisRouter::connect(std::move(*Id));
  if (!Router)
    return Router.takeError();
  return std::unique_ptr<RedisStore>(
      new RedisStore(std::move(*Router), std::string(HashName), HashSize));
}

std::string RedisStore::describe() const { return Router->identifier().describe(); }
bool RedisStore::keepsOrder() const { return Router->keepsOrder(); }

// The "o:" here and the "ac:" in entryKey keep the two kinds apart: an object and an action whose
// bytes are equal still get different keys.
std::string RedisStore::objectKey(std::span<const uint8_t> Digest) const {
  return Prefix + "o:" + toHex(Digest);
}
std::string RedisStore::entryKey(std::span<const uint8_t> Key) const {
  return Prefix + "ac:" + toHex(Key);
}

// Lock is held for the whole scan, so other calls on this store wait until it ends. A key under
// Prefix that does not start with the object prefix counts as an action entry.
Expected<RedisStore::Figures> RedisStore::countKeys() {
  std::lock_guard<std::mutex> Guard(Lock);
  Figures F;
  std::string ObjectPrefix = Prefix + "o:";
  if (Error E = Router->scan(Prefix + "*", [&](std::string_view Key) {
        if (Key.starts_with(ObjectPrefix))
          ++F.Objects;
        else
          ++F.ActionEntries;
      }))
    return E;
  return F;
}

// Guards the fixed-width layout: encoded references and the final digest comparison both work in
// units of HashSize bytes. Action keys may have another length and are not checked here.
Error RedisStore::checkDigest(std::span<const uint8_t> Digest) const {
  if (Digest.size() == HashSize)
    return Error::success();
  return createStringError(std::errc::invalid_argument,
                           "a digest of " + std::to_string(Digest.size()) +
                               " bytes does not fit the " + HashName + " store " + describe());
}

// Lays out the count, then the reference digests, then the data. With two references, a HashSize
// of 32 and 5 bytes of data the value has 4 + 64 + 5 = 73 bytes: digests start at offset 4, data
// at 68. getObjects reads this same layout, so both must change together.
std::string RedisStore::encodeObject(std::span<const std::span<const uint8_t>> RefDigests,
                                     std::span<const char> Data) const {
  std::string V;
  V.resize(CountBytes + RefDigests.size() * HashSize + Data.size());
  uint32_t N = uint32_t(RefDigests.size());
  // Low byte first, whatever the host's byte order: a count of 258 is stored as 02 01 00 00.
  for (size_t I = 0; I != CountBytes; ++I)
    V[I] = char(N >> (8 * I));
  char *Out = V.data() + CountBytes;
  for (std::span<const uint8_t> D : RefDigests) {
    // Copies HashSize bytes without looking at D.size(), so callers must pass digests of that
    // length.
    std::memcpy(Out, D.data(), HashSize);
    Out += HashSize;
  }
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!Data.empty())
    std::memcpy(Out, Data.data(), Data.size());
  return V;
}

Expected<std::vector<RedisReply>>
RedisStore::runOnObjects(std::string_view Command, std::span<const std::span<const uint8_t>> Digests,
                         std::vector<std::string> &Keys) {
  Keys.reserve(Digests.size());
  for (std::span<const uint8_t> D : Digests) {
    // One digest of the wrong length fails the whole call before a command is sent.
    if (Error E = checkDigest(D))
      return E;
    Keys.push_back(objectKey(D));
  }
  // Built after the last key is in place, so the key strings no longer move while commands are
  // made from them.
  std::vector<RedisCommand> Cmds;
  Cmds.reserve(Keys.size());
  for (const std::string &K : Keys)
    Cmds.push_back(RedisCommand{{Command, K}, 2});
  return Router->run(Cmds);
}

// Hashes what the server sent again before handing it out, so a value changed or cut short on the
// server is an error, not an object. A missing object leaves its slot empty; a damaged one fails
// the whole batch.
Expected<std::vector<std::optional<RemoteObject>>>
RedisStore::getObjects(std::span<const std::span<const uint8_t>> Digests) {
  std::lock_guard<std::mutex> Guard(Lock);
  std::vector<std::string> Keys;
  auto Replies = runOnObjects("GET", Digests, Keys);
  if (!Replies)
    return Replies.takeError();

  ondisk::HashKind Kind = *ondisk::getHashKind(HashName, HashSize);
  std::vector<std::optional<RemoteObject>> Out(Digests.size());
  for (size_t I = 0; I != Digests.size(); ++I) {
    const redisReply &R = *(*Replies)[I];
    if (R.type == REDIS_REPLY_NIL)
      continue;
    if (R.type != REDIS_REPLY_STRING)
      return unexpectedReply(*Router, "GET", Keys[I], R);
    std::string_view V = replyText(R);
    auto Damaged = [&](std::string Why) {
      return createStringError(std::errc::illegal_byte_sequence,
                               "object " + digestText(Digests[I]) + " from " +
                                   Router->serverOfKey(Keys[I]) + " " + Why + "; not used");
    };
    // Must come first: the header loop reads these bytes, and V.size() - CountBytes below would
    // wrap around for a shorter value.
    if (V.size() < CountBytes)
      return Damaged("is " + std::to_string(V.size()) + " bytes, too short for its header");
    uint32_t N = 0;
    // The step through uint8_t keeps a byte such as 0xFF from being sign-extended where char is
    // signed, which would set the higher bits of N too.
    for (size_t B = 0; B != CountBytes; ++B)
      N |= uint32_t(uint8_t(V[B])) << (8 * B);
    // The product needs 64 bits. With a HashSize of 32, a count of 2^27 + 1 would wrap to 32 in 32
    // bits and pass for a value holding one reference. In a 73-byte value a count of 3 is refused,
    // since 96 is more than 69.
    if (uint64_t(N) * HashSize > V.size() - CountBytes)
      return Damaged("claims " + std::to_string(N) + " references but holds " +
                     std::to_string(V.size()) + " bytes");
    RemoteObject O;
    O.NumRefs = N;
    const uint8_t *RefBytes = reinterpret_cast<const uint8_t *>(V.data() + CountBytes);
    // RefDigests and Data point into the reply's buffer instead of copying it, so they are valid
    // as long as the reply is.
    O.RefDigests = std::span<const uint8_t>(RefBytes, size_t(N) * HashSize);
    O.Data = V.substr(CountBytes + size_t(N) * HashSize);
    uint8_t Computed[MaxDigestSize];
    // The hash covers references and data, not the stored header, and must be computed as
    // RemoteCAS::store computes it, or objects would fail this check on reading.
    ondisk::hashObject(
        Kind, N,
        [&](size_t K) { return std::span<const uint8_t>(O.RefDigests.data() + K * HashSize, HashSize); },
        std::span<const char>(O.Data.data(), O.Data.size()), Computed);
    if (std::memcmp(Computed, Digests[I].data(), HashSize) != 0)
      return Damaged("does not match its digest (its contents give " +
                     digestText(std::span<const uint8_t>(Computed, HashSize)) + ")");
    // Takes the reply over from Replies, which would otherwise free it on return and leave the
    // views dangling. Copies of O share it, and the last one frees it.
    O.Reply = std::shared_ptr<const void>((*Replies)[I].release(),
                                          [](const void *R) { freeReplyObject(const_cast<void *>(R)); });
    Out[I] = std::move(O);
  }
  return Out;
}

// Tells whether the keys exist; the values are not read or checked. The answers are in the order
// of Digests.
Expected<std::vector<bool>>
RedisStore::containsObjects(std::span<const std::span<const uint8_t>> Digests) {
  std::lock_guard<std::mutex> Guard(Lock);
  std::vector<bool> Out(Digests.size(), false);
  std::vector<std::string> Keys;
  Keys.reserve(Digests.size());
  for (std::span<const uint8_t> D : Digests) {
    if (Error E = checkDigest(D))
      return E;
    Keys.push_back(objectKey(D));
  }
  // One server counts many keys in one EXISTS: a group that is all there or
  // all missing (a graph pushed before, or a new one) needs no more; only
  // mixed groups are asked key by key. A cluster takes one key a command.
  const size_t Group = Router->keepsOrder() ? 64 : 1;
  // The tail of a group is passed as a span of string_view, which needs the views side by side in
  // memory. Views and Keys must stay unchanged until the last run returns.
  std::vector<std::string_view> Views(Keys.begin(), Keys.end());
  std::vector<RedisCommand> Cmds;
  for (size_t B = 0; B < Keys.size(); B += Group) {
    // The last group may be short: 130 keys on one server make groups of 64, 64 and 2.
    size_t N = std::min(Group, Keys.size() - B);
    // The first key stands among the two fixed arguments and the other N - 1 follow as a span,
    // which is empty for a group of one.
    Cmds.push_back(RedisCommand{{"EXISTS", Views[B]}, 2,
                                std::span<const std::string_view>(Views.data() + B + 1, N - 1)});
  }
  auto Replies = Router->run(Cmds);
  if (!Replies)
    return Replies.takeError();
  std::vector<RedisCommand> Single;
  std::vector<size_t> SingleIndex;
  for (size_t G = 0; G != Cmds.size(); ++G) {
    const redisReply &R = *(*Replies)[G];
    size_t B = G * Group, N = std::min(Group, Keys.size() - B);
    // Redis counts a key as often as it is named, so duplicates in a group still give N when all
    // are there.
    if (R.type != REDIS_REPLY_INTEGER || R.integer < 0 || size_t(R.integer) > N)
      return unexpectedReply(*Router, "EXISTS", Keys[B], R);
    if (R.integer == 0)
      continue;
    if (size_t(R.integer) == N) {
      for (size_t I = B; I != B + N; ++I)
        Out[I] = true;
      continue;
    }
    // The count does not say which keys are missing. A reply of 40 for 64 keys adds 64 commands to
    // the second run, and SingleIndex leads their replies back to the places in Out.
    for (size_t I = B; I != B + N; ++I) {
      Single.push_back(RedisCommand{{"EXISTS", Views[I]}, 2});
      SingleIndex.push_back(I);
    }
  }
  // A cluster ends here, since a group of one is either absent or complete.
  if (Single.empty())
    return Out;
  auto Each = Router->run(Single);
  if (!Each)
    return Each.takeError();
  for (size_t K = 0; K != Single.size(); ++K) {
    const redisReply &R = *(*Each)[K];
    if (R.type != REDIS_REPLY_INTEGER)
      return unexpectedReply(*Router, "EXISTS", Keys[SingleIndex[K]], R);
    Out[SingleIndex[K]] = R.integer != 0;
  }
  return Out;
}

// Stores values as given, without hashing them against their digests; getObjects does that on
// reading. The batch is not a transaction: when one SET fails, others may already be stored.
Error RedisStore::putObjects(std::span<const EncodedObject> Objects) {
  std::lock_guard<std::mutex> Guard(Lock);
  std::vector<std::string> Keys;
  std::vector<RedisCommand> Cmds;
  Keys.reserve(Objects.size());
  for (const EncodedObject &O : Objects) {
    if (Error E = checkDigest(O.Digest))
      return E;
    Keys.push_back(objectKey(O.Digest));
  }
  // On one server the objects are written in the order of Objects; a cluster gives no such order
  // across nodes.
  for (size_t I = 0; I != Objects.size(); ++I)
    Cmds.push_back(RedisCommand{{"SET", Keys[I], Objects[I].Value}, 3});
  Expected<std::vector<RedisReply>> Replies = Router->run(Cmds);
  if (!Replies)
    return Replies.takeError();
  for (size_t I = 0; I != Objects.size(); ++I) {
    const redisReply &R = *(*Replies)[I];
    if (R.type != REDIS_REPLY_STATUS)
      return unexpectedReply(*Router, "SET", Keys[I], R);
  }
  return Error::success();
}

Expected<std::optional<std::vector<uint8_t>>>
RedisStore::getEntry(std::span<const uint8_t> Key) {
  std::lock_guard<std::mutex> Guard(Lock);
  return getEntryLocked(Key);
}

// Expects Lock to be held. putEntry calls this while holding it, and going through getEntry there
// would lock the same std::mutex twice.
Expected<std::optional<std::vector<uint8_t>>>
RedisStore::getEntryLocked(std::span<const uint8_t> Key) {
  std::string K = entryKey(Key);
  RedisCommand Cmd{{"GET", K}, 2};
  Expected<std::vector<RedisReply>> Replies = Router->run(std::span<const RedisCommand>(&Cmd, 1));
  if (!Replies)
    return Replies.takeError();
  const redisReply &R = *Replies->front();
  if (R.type == REDIS_REPLY_NIL)
    return std::nullopt;
  if (R.type != REDIS_REPLY_STRING)
    return unexpectedReply(*Router, "GET", K, R);
  // The length is what can be checked here, as an entry carries no hash of its own contents.
  if (R.len != HashSize)
    return createStringError(std::errc::illegal_byte_sequence,
                             "action-cache entry " + K + " from " + Router->serverOfKey(K) +
                                 " holds " + std::to_string(R.len) + " bytes, not a " +
                                 std::to_string(HashSize) + "-byte digest; not used");
  const uint8_t *B = reinterpret_cast<const uint8_t *>(R.str);
  // Copied, because the reply is freed when Replies goes out of scope.
  return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(B, B + R.len));
}

// The first recorded value stands, and the answer is the digest that stands. If the key holds A
// and B is put, SET NX is answered with nil, GET reads A, and A is returned; callers compare it
// with what they gave.
Expected<std::vector<uint8_t>> RedisStore::putEntry(std::span<const uint8_t> Key,
                                                    std::span<const uint8_t> Digest) {
  std::lock_guard<std::mutex> Guard(Lock);
  if (Error E = checkDigest(Digest))
    return E;
  std::string K = entryKey(Key);
  std::string_view V(reinterpret_cast<const char *>(Digest.data()), Digest.size());
  // A recorded entry may be evicted between SET NX and GET; then try again.
  for (int Attempt = 0; Attempt != 3; ++Attempt) {
    // NX lets the server test and write in one step, so two clients putting the same key cannot
    // both succeed.
    RedisCommand Cmd{{"SET", K, V, "NX"}, 4};
    Expected<std::vector<RedisReply>> Replies = Router->run(std::span<const RedisCommand>(&Cmd, 1));
    if (!Replies)
      return Replies.takeError();
    const redisReply &R = *Replies->front();
    if (R.type == REDIS_REPLY_STATUS)
      return std::vector<uint8_t>(Digest.begin(), Digest.end());
    if (R.type != REDIS_REPLY_NIL)
      return unexpectedReply(*Router, "SET NX", K, R);
    auto Existing = getEntryLocked(Key);
    if (!Existing)
      return Existing.takeError();
    // No value here means the entry went away after SET NX had seen it, so the next attempt may
    // record Digest itself.
    if (*Existing)
      return std::move(**Existing);
  }
  return createStringError(std::errc::io_error, Router->serverOfKey(K) + ": action-cache entry " +
                                                    K + " vanished three times while being put");
}

} // namespace vorn::cas::remote
