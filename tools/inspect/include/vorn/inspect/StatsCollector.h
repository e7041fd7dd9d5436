// Object statistics over whole stored graphs: objects, edges and data bytes
// per object kind ("builtin:tree", "builtin:node" and the object-file
// schema's kind names), printed as a table or as CSV.
#pragma once

#include "vorn/cas/ObjectStore.h"
#include "vorn/cas/TreeSchema.h"
#include "vorn/mccas/MCSchema.h"
#include "vorn/support/Error.h"
#include "vorn/support/FunctionRef.h"
#include "vorn/support/raw_ostream.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::cas {

namespace inspect_detail {
class NodeStateMap;
} // namespace inspect_detail

/// Figures of one object kind.
struct KindStats {
  uint64_t Count = 0;    ///< distinct objects of the kind visited
  uint64_t Parents = 0;  ///< their incoming edges from visited objects
  uint64_t Children = 0; ///< their outgoing edges (tree entries or references)
  uint64_t Data = 0;     ///< their data bytes (for trees, an entry-table estimate)
};

class StatsCollector {
public:
  enum FormatType { Pretty = 0, CSV = 1 };

  using AddStatsFn = function_ref<void(KindStats &)>;
  /// One schema the collector knows: its root and membership tests and the
  /// visitor for objects it claims.
  struct SchemaRegistration {
    std::function<bool(const ObjectProxy &)> IsRootNode;
    std::function<bool(const ObjectProxy &)> IsNode;
    std::function<void(const ExitOnError &, AddStatsFn, ObjectProxy)> Visit;
  };

  /// Element of the walk's explicit stack.
  struct WalkItem {
    ObjectRef Ref;
    bool Expanded = false;
    const SchemaRegistration *Schema = nullptr;
  };
  /// An object once everything below it is finished, with the schema it was
  /// reached under.
  struct PostOrderItem {
    ObjectRef Ref;
    const SchemaRegistration *Schema = nullptr;
  };

  StatsCollector(ObjectStore &CAS, FormatType Format);
  ~StatsCollector();
  StatsCollector(const StatsCollector &) = delete;
  StatsCollector &operator=(const StatsCollector &) = delete;

  /// Every object reachable from TopLevel exactly once, each after all
  /// objects reachable from it. Uses an explicit stack, so depth costs memory
  /// only.
  std::vector<PostOrderItem> collectPostOrder(const ExitOnError &ExitOnErr,
                                              std::span<const ObjectProxy> TopLevel);
  /// Visits the list from its last item to its first (parents before children).
  void visitPostOrder(const ExitOnError &ExitOnErr, const std::vector<PostOrderItem> &Items);
  void visitItem(const ExitOnError &ExitOnErr, const PostOrderItem &Item);
  /// Counts Object under K and passes one parent edge to each reference.
  void addNodeStats(const ExitOnError &ExitOnErr, const ObjectProxy &Object, uint64_t Parents,
                    KindStats &K);
  void visitMCObject(const ExitOnError &ExitOnErr, AddStatsFn AddStats, ObjectProxy Object);

  /// The whole report (the pretty notes, header, kind rows, "TOTAL" and the
  /// non-zero extra counters); call once, after the visits.
  void printStats(std::span<const ObjectProxy> TopLevel, raw_ostream &OS);
  void printRow(std::string_view Name, KindStats K, raw_ostream &OS);

  const std::map<std::string, KindStats, std::less<>> &getStats() const { return Stats; }
  const KindStats &getTotals() const { return Totals; }
  uint64_t getNumTinyObjects() const { return NumTinyObjects; }
  uint64_t getSecRefSize() const { return SecRefSize; }
  uint64_t getAtomRefSize() const { return AtomRefSize; }

private:
  KindStats &statsFor(std::string_view Kind);
  bool isTree(const ObjectProxy &Object) const;
  ObjectProxy load(const ExitOnError &ExitOnErr, ObjectRef Ref);

  ObjectStore &CAS;
  FormatType Format;
  mccasformats::v1::MCSchema MC;
  TreeSchema Trees;
  /// The trees' type node, every tree's first reference; unknown when it
  /// could not be stored.
  std::optional<ObjectRef> TreeKindRef;
  std::optional<CASID> TreeKindID;
  std::vector<SchemaRegistration> Schemas;
  std::unique_ptr<inspect_detail::NodeStateMap> Nodes;
  std::map<std::string, KindStats, std::less<>> Stats;
  KindStats Totals;
  uint64_t NumTinyObjects = 0;
  uint64_t SecRefSize = 0;
  uint64_t AtomRefSize = 0;
  /// Digest length of the first top-level object, for the cost column; set
  /// by printStats.
  uint64_t HashSize = 0;
};

/// The statistics step of the tool: "Collecting object stats..." on standard
/// error, walk, visits, report to OS. Failures end the process with status 1
/// behind the banner "vorn-materialize: compute-stats: ".
void computeStats(ObjectStore &CAS, std::span<const ObjectProxy> TopLevel,
                  StatsCollector::FormatType Format, raw_ostream &OS);

} // namespace vorn::cas
