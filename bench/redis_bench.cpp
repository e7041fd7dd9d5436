// The Redis upstream store through the plug-in's exports against raw
// pipelined SET and GET of the same keys and values on the same server.
//
// The graph: real object files (the static libraries of libssl-dev, compiled
// by Debian) ingested by vorn-ingest, copied into a plug-in store, under one
// root: about 10,000 blocks with the sizes an object-file graph has.
//
//   RATIO redis_push_over_raw_set      throughput of a global action-cache put
//                                      (pushes the whole graph to an empty
//                                      server) / raw pipelined SETs
//   RATIO redis_fault_in_over_raw_get  throughput of a global get into an empty
//                                      local store (brings the graph down,
//                                      every digest checked, every object
//                                      stored) / raw pipelined GETs
//
// Each round runs both sides of each figure, the order alternating; figures
// are medians of per-round ratios, with the smallest and largest.
#include "BenchSupport.h"
#include "PluginLoader.h"

#include "vorn/cas/BuiltinCAS.h"
#include "vorn/testing/RedisServer.h"
#include "vorn/testing/ScratchDir.h"

#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

using namespace vorn;
using namespace vorn::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t TargetBlocks = 10000;
constexpr int Rounds = 7;

double seconds(Clock::duration D) { return std::chrono::duration<double>(D).count(); }

[[noreturn]] void fail(const std::string &Why) {
  std::fprintf(stderr, "redis_bench: %s\n", Why.c_str());
  std::exit(1);
}

/// Raw pipelined commands on one connection: every command written, then
/// every reply read.
class RawClient {
public:
  explicit RawClient(uint16_t Port) {
    C = redisConnect("127.0.0.1", Port);
    if (!C || C->err)
      fail("cannot connect for raw commands");
  }
  ~RawClient() { redisFree(C); }
  void pipeline(const char *Verb, const std::vector<std::pair<std::string, std::string>> &KV,
                bool WithValue) {
    for (const auto &[K, V] : KV) {
      const char *Argv[3] = {Verb, K.data(), V.data()};
      size_t Lens[3] = {std::strlen(Verb), K.size(), V.size()};
      redisAppendCommandArgv(C, WithValue ? 3 : 2, Argv, Lens);
    }
    for (size_t I = 0; I != KV.size(); ++I) {
      void *R = nullptr;
      if (redisGetReply(C, &R) != REDIS_OK)
        fail("raw pipeline failed");
      auto *Reply = static_cast<redisReply *>(R);
      if (Reply->type == REDIS_REPLY_ERROR || (!WithValue && Reply->type != REDIS_REPLY_STRING))
        fail("raw reply of unexpected type");
      freeReplyObject(R);
    }
  }
  void flush() {
    auto *R = static_cast<redisReply *>(redisCommand(C, "FLUSHALL"));
    if (!R)
      fail("FLUSHALL failed");
    freeReplyObject(R);
  }
  /// Every key and value on the server.
  std::vector<std::pair<std::string, std::string>> dump() {
    std::vector<std::pair<std::string, std::string>> KV;
    std::string Cursor = "0";
    do {
      auto *R = static_cast<redisReply *>(
          redisCommand(C, "SCAN %s COUNT 1000", Cursor.c_str()));
      Cursor.assign(R->element[0]->str, R->element[0]->len);
      for (size_t I = 0; I != R->element[1]->elements; ++I)
        KV.emplace_back(std::string(R->element[1]->element[I]->str, R->element[1]->element[I]->len),
                        "");
      freeReplyObject(R);
    } while (Cursor != "0");
    for (auto &[K, V] : KV) {
      auto *R = static_cast<redisReply *>(redisCommand(C, "GET %b", K.data(), K.size()));
      V.assign(R->str, R->len);
      freeReplyObject(R);
    }
    return KV;
  }

private:
  redisContext *C = nullptr;
};

int run(const std::string &Command) { return std::system(Command.c_str()); }

} // namespace

int main() {
  const Plugin &P = plugin(VORN_BENCH_LIB_DIR);
  testing::ScratchDir Dir;
  testing::RedisServer Server;
  if (!Server.ok())
    fail(Server.error());

  // Real objects: libssl first, then libcrypto until the graph is big enough.
  std::string Objs = Dir / "objs";
  std::filesystem::create_directories(Objs + "/ssl");
  std::filesystem::create_directories(Objs + "/crypto");
  if (run("cd '" + Objs + "/ssl' && ar x /usr/lib/x86_64-linux-gnu/libssl.a") != 0 ||
      run("cd '" + Objs + "/crypto' && ar x /usr/lib/x86_64-linux-gnu/libcrypto.a") != 0)
    fail("cannot unpack libssl.a and libcrypto.a (libssl-dev)");
  std::vector<std::string> Inputs;
  for (const char *Sub : {"ssl", "crypto"}) {
    std::vector<std::string> Names;
    for (const auto &E : std::filesystem::directory_iterator(Objs + "/" + Sub))
      Names.push_back(E.path().string());
    std::sort(Names.begin(), Names.end());
    Inputs.insert(Inputs.end(), Names.begin(), Names.end());
  }
  std::string Ingested = Dir / "ingested";
  // In batches, stopping once the graph is big enough.
  const std::string IngestCommand =
      std::string(VORN_BENCH_BIN_DIR) + "/vorn-ingest --cas='" + Ingested + "'";
  auto DiskOrErr = cas::openOnDiskDatabases(Ingested, cas::OpenMode::CreateIfMissing);
  if (!DiskOrErr)
    fail(toString(DiskOrErr.takeError()));
  cas::OnDiskDatabases Disk = std::move(*DiskOrErr);

  // Copy blocks into a plug-in store, post-order, until enough are there.
  std::string PrimaryDir = Dir / "machine1";
  vncas_cas_handle A = openPluginStore(P, PrimaryDir, Server.identifier());
  std::map<std::string, vncas_objectid> Copied;
  std::vector<vncas_objectid> TopRefs;
  std::string Out = Dir / "ingest.out";
  for (size_t I = 0; I < Inputs.size() && Copied.size() < TargetBlocks; I += 16) {
    std::string Cmd = IngestCommand;
    for (size_t K = I; K < Inputs.size() && K < I + 16; ++K)
      Cmd += " '" + Inputs[K] + "'";
    if (run(Cmd + " > '" + Out + "' 2>/dev/null") != 0)
      continue; // an object the schema refuses is left out
    std::FILE *F = std::fopen(Out.c_str(), "r");
    char Line[8192];
    std::vector<std::string> Batch;
    while (F && std::fgets(Line, sizeof(Line), F))
      Batch.push_back(std::string(Line).substr(0, std::string(Line).find(' ')));
    if (F)
      std::fclose(F);
    for (const std::string &Text : Batch) {
      auto ID = Disk.CAS->parseID(Text);
      if (!ID)
        fail(toString(ID.takeError()));
      struct Frame {
        cas::ObjectProxy Node;
        size_t Next;
        std::vector<vncas_objectid> Refs;
      };
      auto Root = Disk.CAS->getProxy(*ID);
      if (!Root)
        fail(toString(Root.takeError()));
      if (Copied.count(Root->getID().toString()))
        continue;
      std::vector<Frame> Stack{{*Root, 0, {}}};
      vncas_objectid Last{0};
      while (!Stack.empty()) {
        Frame &T = Stack.back();
        if (T.Next < T.Node.getNumReferences()) {
          cas::ObjectRef R = T.Node.getReference(T.Next++);
          std::string Key = Disk.CAS->getID(R).toString();
          auto It = Copied.find(Key);
          if (It != Copied.end()) {
            T.Refs.push_back(It->second);
            continue;
          }
          auto Child = Disk.CAS->getProxy(R);
          if (!Child)
            fail(toString(Child.takeError()));
          Stack.push_back(Frame{*Child, 0, {}});
          continue;
        }
        std::string_view Data = T.Node.getData();
        vncas_objectid New{0};
        char *Message = nullptr;
        if (P.store(A, vncas_data{Data.data(), Data.size()}, T.Refs.data(), T.Refs.size(), &New,
                    &Message))
          fail(Message ? Message : "store failed");
        Copied[T.Node.getID().toString()] = New;
        Last = New;
        Stack.pop_back();
        if (!Stack.empty())
          Stack.back().Refs.push_back(New);
      }
      TopRefs.push_back(Last);
    }
  }
  vncas_objectid Top{0};
  {
    std::string Data = "benchmark root";
    char *Message = nullptr;
    if (P.store(A, vncas_data{Data.data(), Data.size()}, TopRefs.data(), TopRefs.size(), &Top,
                &Message))
      fail(Message ? Message : "store failed");
  }
  size_t Blocks = Copied.size() + 1;
  std::printf("graph: %zu blocks from %zu object files\n", Blocks, TopRefs.size());

  const std::string Key = "redis bench action";
  auto push = [&] {
    char *Message = nullptr;
    if (P.actionPut(A, reinterpret_cast<const uint8_t *>(Key.data()), Key.size(), Top, true,
                    &Message))
      fail(std::string("push: ") + (Message ? Message : ""));
  };
  RawClient Raw(Server.port());
  Raw.flush();
  push();
  std::vector<std::pair<std::string, std::string>> KV = Raw.dump();
  uint64_t Bytes = 0;
  for (auto &[K, V] : KV)
    Bytes += V.size();
  std::printf("server: %zu keys, %llu value bytes\n", KV.size(),
              static_cast<unsigned long long>(Bytes));

  std::vector<double> PushT, SetT, FetchT, GetT;
  for (int R = 0; R != Rounds; ++R) {
    auto timePush = [&] {
      Raw.flush();
      auto T0 = Clock::now();
      push();
      PushT.push_back(seconds(Clock::now() - T0));
    };
    auto timeSet = [&] {
      Raw.flush();
      auto T0 = Clock::now();
      Raw.pipeline("SET", KV, true);
      SetT.push_back(seconds(Clock::now() - T0));
    };
    if (R % 2) {
      timePush();
      timeSet();
    } else {
      timeSet();
      timePush();
    }
    // Both sides read what a push wrote (the raw SETs wrote the same keys).
    std::string Fresh = Dir / ("machine2." + std::to_string(R));
    vncas_cas_handle B = openPluginStore(P, Fresh, Server.identifier());
    auto timeFetch = [&] {
      vncas_objectid V{0};
      char *Message = nullptr;
      auto T0 = Clock::now();
      vncas_lookup_result Got = P.actionGet(B, reinterpret_cast<const uint8_t *>(Key.data()),
                                            Key.size(), &V, true, &Message);
      FetchT.push_back(seconds(Clock::now() - T0));
      if (Got != VNCAS_LOOKUP_FOUND || V.opaque == 0)
        fail(std::string("fault-in: ") + (Message ? Message : "not found"));
    };
    auto timeGet = [&] {
      auto T0 = Clock::now();
      Raw.pipeline("GET", KV, false);
      GetT.push_back(seconds(Clock::now() - T0));
    };
    if (R % 2) {
      timeFetch();
      timeGet();
    } else {
      timeGet();
      timeFetch();
    }
    P.dispose(B);
    std::filesystem::remove_all(Fresh);
  }
  P.dispose(A);

  auto show = [](const char *Name, const std::vector<double> &T) {
    auto S = spreadOf(T);
    std::printf("%-34s median %.4f s (min %.4f, max %.4f, %zu rounds)\n", Name, S->Median, S->Min,
                S->Max, S->Rounds);
  };
  show("push through the plug-in", PushT);
  show("raw pipelined SET", SetT);
  show("fault-in through the plug-in", FetchT);
  show("raw pipelined GET", GetT);
  // Throughput ratios: the raw time over ours.
  printRatio("redis_push_over_raw_set", roundRatios(SetT, PushT));
  printRatio("redis_fault_in_over_raw_get", roundRatios(GetT, FetchT));
  return 0;
}
