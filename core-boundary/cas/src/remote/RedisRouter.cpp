// Routing of commands to the servers of a store.
#include "RedisRouter.h"

#include "HashSlot.h"

#include <charconv>
#include <algorithm>
#include <map>
#include <optional>

namespace vorn::cas::remote {

namespace {

/// Commands sent before their replies are read; bounds the memory that
/// queued commands and unread replies take on both sides.
constexpr size_t PipelineChunk = 4096;
/// Redirections followed for one command before giving up.
constexpr unsigned MaxRedirections = 5;

// With Ask false the slot has moved and the slot map is updated; with Ask true only this one
// command goes to Target, after an ASKING.
struct Redirection {
  bool Ask = false;
  uint16_t Slot = 0;
  RedisEndpoint Target;
};

/// "MOVED <slot> <host>:<port>" or "ASK <slot> <host>:<port>".
std::optional<Redirection> parseRedirection(const redisReply &R) {
  // An empty result means the reply is final. That includes other errors and redirections that do
  // not parse, which the caller then receives as ordinary error replies.
  if (R.type != REDIS_REPLY_ERROR)
    return std::nullopt;
  std::string_view Text = replyText(R);
  Redirection Out;
  if (Text.starts_with("MOVED "))
    Text.remove_prefix(6);
  else if (Text.starts_with("ASK ")) {
    Text.remove_prefix(4);
    Out.Ask = true;
  } else
    return std::nullopt;
  size_t Space = Text.find(' ');
  size_t Colon = Text.rfind(':');
  if (Space == std::string_view::npos || Colon == std::string_view::npos || Colon < Space)
    return std::nullopt;
  unsigned Slot = 0, Port = 0;
  // The slot later indexes SlotNode and the port is narrowed to 16 bits, so both ranges are
  // checked first.
  if (std::from_chars(Text.data(), Text.data() + Space, Slot).ec != std::errc() ||
      std::from_chars(Text.data() + Colon + 1, Text.data() + Text.size(), Port).ec !=
          std::errc() ||
      Slot >= NumHashSlots || Port == 0 || Port > 65535)
    return std::nullopt;
  Out.Slot = uint16_t(Slot);
  Out.Target.Host = std::string(Text.substr(Space + 1, Colon - Space - 1));
  Out.Target.Port = uint16_t(Port);
  return Out;
}

} // namespace

RedisRouter::RedisRouter(RedisIdentifier Id) : Id(std::move(Id)) {}
RedisRouter::~RedisRouter() = default;

std::string RedisRouter::serverName() const {
  if (!Id.Cluster)
    return "redis server " + Id.Endpoints.front().name();
  std::string Names;
  for (const RedisEndpoint &E : Id.Endpoints)
    Names += (Names.empty() ? "" : ",") + E.name();
  return "redis cluster " + Names;
}

// Names the node that the slot map currently gives for the key; in a cluster the map must have
// been loaded.
std::string RedisRouter::serverOfKey(std::string_view Key) const {
  if (!Id.Cluster)
    return serverName();
  return "redis server " + Nodes[SlotNode[keyHashSlot(Key)]]->endpoint().name();
}

// Finds the connection for E or appends one, which does not connect until its first use. SlotNode
// stores the returned indices, so entries of Nodes must not be removed or reordered. The
// connections are held by pointer, so references to them survive growth of the vector.
size_t RedisRouter::nodeFor(const RedisEndpoint &E) {
  for (size_t I = 0; I != Nodes.size(); ++I)
    if (Nodes[I]->endpoint() == E)
      return I;
  Nodes.push_back(std::make_unique<RedisConnection>(E, Id));
  return Nodes.size() - 1;
}

Expected<std::unique_ptr<RedisRouter>> RedisRouter::connect(RedisIdentifier Id) {
  // The connections keep a reference to the router's Id, so the router is created on the heap,
  // where its address stays the same as its owner is moved.
  std::unique_ptr<RedisRouter> R(new RedisRouter(std::move(Id)));
  if (!R->Id.Cluster) {
    R->Nodes.push_back(std::make_unique<RedisConnection>(R->Id.Endpoints.front(), R->Id));
    if (Error E = R->Nodes.front()->connect())
      return E;
    return R;
  }
  if (Error E = R->loadSlotMap())
    return E;
  return R;
}

Error RedisRouter::loadSlotMap() {
  // Ask the nodes already known first, then the seeds.
  std::vector<RedisEndpoint> Candidates;
  // The endpoints are copied because nodeFor may append to Nodes during the loop below, which
  // would invalidate an iteration over it.
  for (const auto &N : Nodes)
    Candidates.push_back(N->endpoint());
  for (const RedisEndpoint &E : Id.Endpoints)
    Candidates.push_back(E);

  // Collected over all candidates and reported only if none gives a usable map.
  std::string Failures;
  for (const RedisEndpoint &Asked : Candidates) {
    RedisConnection &C = *Nodes[nodeFor(Asked)];
    // call() connects first if needed, so an unreachable node shows up as an error here and the
    // next one is tried.
    auto Reply = C.call(RedisCommand{{"CLUSTER", "SLOTS"}, 2});
    if (!Reply) {
      Failures += "; " + toString(Reply.takeError());
      continue;
    }
    const redisReply &R = **Reply;
    if (R.type != REDIS_REPLY_ARRAY) {
      Failures += "; redis server " + Asked.name() + ": CLUSTER SLOTS: " +
                  (R.type == REDIS_REPLY_ERROR ? std::string(replyText(R))
                                               : std::string("not an array"));
      continue;
    }
    // Built apart from SlotNode, so a bad reply leaves the current map untouched. UINT32_MAX marks
    // a slot that no range has covered yet.
    std::vector<uint32_t> Map(NumHashSlots, UINT32_MAX);
    bool Malformed = false;
    for (size_t I = 0; I != R.elements && !Malformed; ++I) {
      const redisReply *Range = R.element[I];
      // A range is first slot, last slot, master, then replicas, which are ignored. The order of
      // the tests matters: each type and length is checked before the elements behind it are read.
      if (Range->type != REDIS_REPLY_ARRAY || Range->elements < 3 ||
          Range->element[0]->type != REDIS_REPLY_INTEGER ||
          Range->element[1]->type != REDIS_REPLY_INTEGER ||
          Range->element[2]->type != REDIS_REPLY_ARRAY ||
          Range->element[2]->elements < 2 ||
          Range->element[2]->element[0]->type != REDIS_REPLY_STRING ||
          Range->element[2]->element[1]->type != REDIS_REPLY_INTEGER) {
        Malformed = true;
        break;
      }
      long long First = Range->element[0]->integer, Last = Range->element[1]->integer;
      long long Port = Range->element[2]->element[1]->integer;
      // Last is inclusive, so it must stay below NumHashSlots for the writes to Map.
      if (First < 0 || Last >= NumHashSlots || First > Last || Port <= 0 || Port > 65535) {
        Malformed = true;
        break;
      }
      RedisEndpoint Master;
      Master.Host = std::string(replyText(*Range->element[2]->element[0]));
      // An empty address means the node that answered.
      if (Master.Host.empty())
        Master.Host = Asked.Host;
      Master.Port = uint16_t(Port);
      uint32_t Node = uint32_t(nodeFor(Master));
      for (long long S = First; S <= Last; ++S)
        Map[size_t(S)] = Node;
    }
    if (Malformed) {
      Failures += "; redis server " + Asked.name() + ": CLUSTER SLOTS: malformed reply";
      continue;
    }
    // A gap ends the search at once, without asking the remaining candidates.
    for (size_t S = 0; S != NumHashSlots; ++S)
      if (Map[S] == UINT32_MAX)
        return createStringError(std::errc::io_error,
                                 serverName() + ": hash slot " + std::to_string(S) +
                                     " is served by no node (the cluster is not ready)");
    // The map now has a valid node index for each of the 16384 slots, so lookups by keyHashSlot
    // need no check.
    SlotNode = std::move(Map);
    return Error::success();
  }
  return createStringError(std::errc::io_error,
                           serverName() + ": cannot read the slot map" + Failures);
}

// Replies come back in the order of Cmds. An error reply from the server is returned as a reply;
// the Error result is for failures of the connection or the routing.
Expected<std::vector<RedisReply>> RedisRouter::run(std::span<const RedisCommand> Cmds) {
  if (Id.Cluster)
    return runCluster(Cmds);
  std::vector<RedisReply> Replies;
  Replies.reserve(Cmds.size());
  RedisConnection &C = *Nodes.front();
  // The next chunk goes out before the replies of this one are read, so the
  // server always has work: it reads on while its replies wait for us.
  size_t Chunks = (Cmds.size() + PipelineChunk - 1) / PipelineChunk;
  // 10000 commands make 3 chunks, of 4096, 4096 and 1808.
  auto chunk = [&](size_t K) {
    size_t Begin = K * PipelineChunk;
    return Cmds.subspan(Begin, std::min(PipelineChunk, Cmds.size() - Begin));
  };
  // Without commands there is no chunk to send, and the result is empty.
  if (Chunks != 0)
    if (Error E = C.send(chunk(0)))
      return E;
  // At most two chunks are unanswered at a time, which keeps the memory bound.
  for (size_t K = 0; K != Chunks; ++K) {
    if (K + 1 != Chunks)
      if (Error E = C.send(chunk(K + 1)))
        return E;
    if (Error E = C.receive({}, chunk(K).size(), Replies))
      return E;
  }
  return Replies;
}

Expected<std::vector<RedisReply>> RedisRouter::runCluster(std::span<const RedisCommand> Cmds) {
  std::vector<RedisReply> Replies(Cmds.size());
  // Per command: the node it goes to next, and whether ASKING goes first.
  std::vector<uint32_t> Target(Cmds.size());
  std::vector<uint8_t> Ask(Cmds.size(), 0);
  // A command without a key has an empty key(), whose CRC is 0, so it goes to the node of slot 0.
  for (size_t I = 0; I != Cmds.size(); ++I)
    Target[I] = SlotNode[keyHashSlot(Cmds[I].key())];
  std::vector<size_t> Pending(Cmds.size());
  for (size_t I = 0; I != Cmds.size(); ++I)
    Pending[I] = I;

  for (unsigned Round = 0; !Pending.empty(); ++Round) {
    // Round 0 is the first attempt and rounds 1 to 5 follow redirections; commands still pending
    // at round 6 are given up.
    if (Round > MaxRedirections)
      return createStringError(std::errc::io_error,
                               serverName() + ": key '" + std::string(Cmds[Pending[0]].key()) +
                                   "' was redirected more than " +
                                   std::to_string(MaxRedirections) + " times");
    for (size_t Begin = 0; Begin < Pending.size(); Begin += PipelineChunk) {
      size_t End = std::min(Pending.size(), Begin + PipelineChunk);
      std::map<uint32_t, std::vector<size_t>> ByNode;
      // Indices of one node keep their order in Pending, which is the order in which its replies
      // arrive.
      for (size_t P = Begin; P != End; ++P)
        ByNode[Target[Pending[P]]].push_back(Pending[P]);
      // The flags are kept for receive(), which must skip exactly the ASKING replies that send()
      // caused.
      std::vector<std::pair<uint32_t, std::vector<uint8_t>>> Sent;
      // All nodes get their batches before any reply is read, so they work at the same time.
      for (auto &[Node, Indices] : ByNode) {
        std::vector<RedisCommand> Batch;
        std::vector<uint8_t> AskFlags;
        Batch.reserve(Indices.size());
        for (size_t I : Indices) {
          Batch.push_back(Cmds[I]);
          AskFlags.push_back(Ask[I]);
        }
        if (Error E = Nodes[Node]->send(Batch, AskFlags))
          return E;
        Sent.emplace_back(Node, std::move(AskFlags));
      }
      for (auto &[Node, AskFlags] : Sent) {
        const std::vector<size_t> &Indices = ByNode[Node];
        std::vector<RedisReply> Got;
        Got.reserve(Indices.size());
        if (Error E = Nodes[Node]->receive(AskFlags, Indices.size(), Got))
          return E;
        // In a later round this replaces the redirection error stored by the one before.
        for (size_t K = 0; K != Indices.size(); ++K)
          Replies[Indices[K]] = std::move(Got[K]);
      }
    }

    std::vector<size_t> Again;
    for (size_t I : Pending) {
      std::optional<Redirection> R = parseRedirection(*Replies[I]);
      // ASKING holds for a single command, so the flag is cleared and set again only by a new ASK.
      Ask[I] = false;
      if (!R)
        continue;
      uint32_t Node = uint32_t(nodeFor(R->Target));
      // MOVED is lasting, so later runs go straight to the new node. ASK concerns a slot still
      // being migrated, whose owner in the map stays right.
      if (!R->Ask)
        SlotNode[R->Slot] = Node;
      Ask[I] = R->Ask;
      Target[I] = Node;
      Again.push_back(I);
    }
    Pending = std::move(Again);
  }
  return Replies;
}

} // namespace vorn::cas::remote

namespace vorn::cas::remote {

// Walks the keys of each master in turn. The views given to Fn point into the current reply, which
// is freed after each step, so Fn must copy what it wants to keep. SCAN may report a key more than
// once.
Error RedisRouter::scan(std::string_view Pattern, function_ref<void(std::string_view)> Fn) {
  std::vector<size_t> Masters;
  if (!Id.Cluster)
    Masters.push_back(0);
  else
    for (uint32_t N : SlotNode)
      if (std::find(Masters.begin(), Masters.end(), N) == Masters.end())
        Masters.push_back(N);
  for (size_t M : Masters) {
    RedisConnection &C = *Nodes[M];
    std::string Cursor = "0";
    // The server returns "0" when the walk is complete. A page without keys is not the end, so
    // only the cursor is tested; COUNT is a hint about page size.
    do {
      auto R = C.call(RedisCommand{{"SCAN", Cursor, "MATCH", Pattern, "COUNT", "1000"}, 6});
      if (!R)
        return R.takeError();
      const redisReply &Reply = **R;
      if (Reply.type != REDIS_REPLY_ARRAY || Reply.elements != 2 ||
          Reply.element[0]->type != REDIS_REPLY_STRING ||
          Reply.element[1]->type != REDIS_REPLY_ARRAY)
        return createStringError(std::errc::io_error,
                                 "redis server " + C.endpoint().name() + ": SCAN: " +
                                     (Reply.type == REDIS_REPLY_ERROR ? std::string(replyText(Reply))
                                                                      : "malformed reply"));
      // Copied because the reply that holds the text is freed before the next SCAN uses it.
      Cursor = std::string(replyText(*Reply.element[0]));
      for (size_t I = 0; I != Reply.element[1]->elements; ++I)
        Fn(replyText(*Reply.element[1]->element[I]));
    } while (Cursor != "0");
  }
  return Error::success();
}

} // namespace vorn::cas::remote
