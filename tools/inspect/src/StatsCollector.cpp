#include "vorn/inspect/StatsCollector.h"

#include "NodeStateMap.h"

#include "vorn/mccas/MCObjectProxy.h"

namespace vorn::cas {

using inspect_detail::NodeStateMap;

namespace {

constexpr std::string_view TreeKind = "builtin:tree";
constexpr std::string_view NodeKind = "builtin:node";
/// Extra bytes a tree entry costs beyond its name: the name's terminator
/// and rounding to 4 bytes, plus the entry's fixed fields.
constexpr uint64_t TreeEntryOverhead = 16;
/// A leaf whose payload is shorter than a reference plus this is "tiny".
constexpr uint64_t TinyObjectSlack = 8;

} // namespace

StatsCollector::StatsCollector(ObjectStore &CAS, FormatType Format)
    : CAS(CAS), Format(Format), MC(CAS), Trees(CAS),
      Nodes(std::make_unique<NodeStateMap>()) {
  Expected<ObjectRef> KindRef = CAS.store({}, TreeSchema::KindNodeData);
  if (KindRef) {
    TreeKindRef = *KindRef;
    TreeKindID = CAS.getID(*KindRef);
  } else {
    consumeError(KindRef.takeError());
  }
  Schemas.push_back(SchemaRegistration{
      [this](const ObjectProxy &O) { return MC.isRootNode(O); },
      [this](const ObjectProxy &O) { return MC.isNode(O); },
      [this](const ExitOnError &ExitOnErr, AddStatsFn AddStats, ObjectProxy O) {
        visitMCObject(ExitOnErr, AddStats, O);
      }});
}

StatsCollector::~StatsCollector() = default;

KindStats &StatsCollector::statsFor(std::string_view Kind) {
  auto It = Stats.find(Kind);
  if (It == Stats.end())
    It = Stats.emplace(std::string(Kind), KindStats()).first;
  return It->second;
}

bool StatsCollector::isTree(const ObjectProxy &Object) const {
  // The tree schema's own test composes an error message for every object
  // that is not a tree; a tree's first reference is the type node, so most
  // objects are told apart by that alone. Digests are compared when the
  // references differ, since one object may have several references (a
  // store's generations).
  if (Object.getNumReferences() == 0)
    return false;
  if (TreeKindID) {
    ObjectRef First = Object.getReference(0);
    if (First != *TreeKindRef && CAS.getID(First) != *TreeKindID)
      return false;
  }
  return Trees.isNode(Object);
}

ObjectProxy StatsCollector::load(const ExitOnError &ExitOnErr, ObjectRef Ref) {
  return ExitOnErr(CAS.getProxy(Ref));
}

std::vector<StatsCollector::PostOrderItem>
StatsCollector::collectPostOrder(const ExitOnError &ExitOnErr,
                                 std::span<const ObjectProxy> TopLevel) {
  std::vector<PostOrderItem> PostOrder;
  std::vector<WalkItem> Stack;
  for (const ObjectProxy &Top : TopLevel)
    if (!Nodes->isDone(Top.getRef().getInternalRef()))
      Stack.push_back(WalkItem{Top.getRef(), false, nullptr});

  while (!Stack.empty()) {
    WalkItem &Top = Stack.back();
    if (Top.Expanded) {
      uint64_t &State = Nodes->getOrInsert(Top.Ref.getInternalRef());
      State = (State & ~NodeStateMap::ExpandingBit) | NodeStateMap::DoneBit;
      PostOrder.push_back(PostOrderItem{Top.Ref, Top.Schema});
      Stack.pop_back();
      continue;
    }
    uint64_t &State = Nodes->getOrInsert(Top.Ref.getInternalRef());
    if (State & NodeStateMap::DoneBit) {
      // Finished through another path since it was pushed.
      Stack.pop_back();
      continue;
    }
    if (State & NodeStateMap::ExpandingBit)
      // In an acyclic graph an object is never met again while it is being
      // expanded; digests guarantee that unless the store is damaged.
      ExitOnErr(createStringError(inconvertibleErrorCode(),
                                  "object " + CAS.getID(Top.Ref).toString() +
                                      " is reachable from itself (damaged store)"));
    State |= NodeStateMap::ExpandingBit;
    Top.Expanded = true;
    size_t Index = Stack.size() - 1;
    ObjectRef Ref = Top.Ref;

    ObjectProxy Object = load(ExitOnErr, Ref);
    if (isTree(Object)) {
      // Entries of a tree always start without a schema.
      TreeProxy Tree = ExitOnErr(Trees.load(Object));
      ExitOnErr(Trees.forEachTreeEntry(Tree, [&](const NamedTreeEntry &Entry) {
        if (!Nodes->isDone(Entry.getRef().getInternalRef()))
          Stack.push_back(WalkItem{Entry.getRef(), false, nullptr});
        return Error::success();
      }));
      continue;
    }
    const SchemaRegistration *Schema = Stack[Index].Schema;
    if (Schema) {
      if (!Schema->IsNode(Object))
        Schema = nullptr;
    } else {
      // Every acceptor overrides the previous one: the last one wins.
      for (const SchemaRegistration &R : Schemas)
        if (R.IsRootNode(Object))
          Schema = &R;
    }
    Stack[Index].Schema = Schema;
    ExitOnErr(Object.forEachReference([&](ObjectRef Child) {
      if (!Nodes->isDone(Child.getInternalRef()))
        Stack.push_back(WalkItem{Child, false, Schema});
      return Error::success();
    }));
  }
  return PostOrder;
}

void StatsCollector::visitPostOrder(const ExitOnError &ExitOnErr,
                                    const std::vector<PostOrderItem> &Items) {
  for (size_t I = Items.size(); I > 0; --I)
    visitItem(ExitOnErr, Items[I - 1]);
}

void StatsCollector::visitItem(const ExitOnError &ExitOnErr, const PostOrderItem &Item) {
  const uint64_t *State = Nodes->find(Item.Ref.getInternalRef());
  uint64_t Parents = State ? NodeStateMap::parents(*State) : 0;
  ObjectProxy Object = load(ExitOnErr, Item.Ref);

  // Trees are recognised before any schema is asked.
  if (isTree(Object)) {
    KindStats &K = statsFor(TreeKind);
    K.Count += 1;
    TreeProxy Tree = ExitOnErr(Trees.load(Object));
    K.Children += Trees.getNumTreeEntries(Tree);
    K.Parents += Parents;
    ExitOnErr(Trees.forEachTreeEntry(Tree, [&](const NamedTreeEntry &Entry) {
      // The name plus its terminator rounded up to 4 bytes, plus 12.
      K.Data += (Entry.getName().size() & ~uint64_t(3)) + TreeEntryOverhead;
      Nodes->getOrInsert(Entry.getRef().getInternalRef()) += 1;
      return Error::success();
    }));
    return;
  }
  if (Item.Schema) {
    Item.Schema->Visit(
        ExitOnErr, [&](KindStats &K) { addNodeStats(ExitOnErr, Object, Parents, K); }, Object);
    return;
  }
  addNodeStats(ExitOnErr, Object, Parents, statsFor(NodeKind));
}

void StatsCollector::addNodeStats(const ExitOnError &ExitOnErr, const ObjectProxy &Object,
                                  uint64_t Parents, KindStats &K) {
  K.Count += 1;
  K.Children += Object.getNumReferences();
  K.Parents += Parents;
  K.Data += Object.getData().size();
  ExitOnErr(Object.forEachReference([&](ObjectRef Child) {
    Nodes->getOrInsert(Child.getInternalRef()) += 1;
    return Error::success();
  }));
}

void StatsCollector::visitMCObject(const ExitOnError &ExitOnErr, AddStatsFn AddStats,
                                   ObjectProxy Object) {
  mccasformats::v1::MCObjectProxy Block =
      ExitOnErr(mccasformats::v1::MCObjectProxy::get(MC, CAS.getProxy(Object.getRef())));
  std::string_view Kind = Block.getKindString();
  AddStats(statsFor(Kind));

  std::string_view Data = Block.getData();
  if (Block.getNumReferences() == 0) {
    uint64_t PayloadSize = Data.empty() ? 0 : Data.size() - 1;
    // Every ID of a store has the store's digest length.
    if (PayloadSize < CAS.getHashSchema().DigestSize + TinyObjectSlack)
      ++NumTinyObjects;
  }
  if (Kind == "mc:section" && Data.size() >= 2)
    SecRefSize += Data.size() - 1;
  if (Kind == "mc:atom" && Data.size() >= 2)
    AtomRefSize += Data.size() - 1;
}

void computeStats(ObjectStore &CAS, std::span<const ObjectProxy> TopLevel,
                  StatsCollector::FormatType Format, raw_ostream &OS) {
  ExitOnError ExitOnErr("vorn-materialize: compute-stats: ", 1);
  errs() << "Collecting object stats...\n";
  StatsCollector Collector(CAS, Format);
  std::vector<StatsCollector::PostOrderItem> PostOrder =
      Collector.collectPostOrder(ExitOnErr, TopLevel);
  Collector.visitPostOrder(ExitOnErr, PostOrder);
  Collector.printStats(TopLevel, OS);
}

} // namespace vorn::cas
