// Post-order graph walk.
#include "vorn/cas/ondisk/GraphWalk.h"
#include "vorn/support/Hex.h"

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorn::cas::ondisk {

namespace {


} // namespace

// Keeps an explicit stack instead of recursing, so a deep graph cannot exhaust the call stack.
// Each object is visited once, after everything it references: with A referring to B and C, and
// both of those to D, the order is D, B, C, A. An error from a load or from Visit ends the walk at
// once.
Error walkGraphPostOrder(OnDiskGraphDB &DB, ObjectID Root,
                         function_ref<Error(ObjectID, ObjectHandle)> Visit) {
  struct Frame {
    ObjectID ID;
    ObjectHandle Handle;
    InternalRefArray Refs;
    size_t Next;
  };
  enum class State : uint8_t { InProgress, Done };
  std::unordered_map<uint64_t, State> Seen;
  std::vector<Frame> Stack;

  auto enter = [&](ObjectID ID) -> Error {
    auto Loaded = DB.load(ID);
    if (!Loaded)
      return Loaded.takeError();
    if (!*Loaded)
      return createStringError(std::errc::invalid_argument, "node doesn't exist");
    Seen[ID.getOpaqueData()] = State::InProgress;
    Stack.push_back(Frame{ID, **Loaded, DB.getInternalRefs(**Loaded), 0});
    return Error::success();
  };

  if (Error E = enter(Root))
    return E;
  while (!Stack.empty()) {
    Frame &Top = Stack.back();
    if (Top.Next < Top.Refs.size()) {
      // Next advances before enter runs, because its push_back may move the stack's storage and
      // leave Top dangling.
      ObjectID Child = Top.Refs[Top.Next++];
      // A child already Done, reached again through another parent, matches neither branch below
      // and is skipped.
      auto It = Seen.find(Child.getOpaqueData());
      if (It == Seen.end()) {
        if (Error E = enter(Child))
          return E;
      } else if (It->second == State::InProgress) {
        // Digests make cycles impossible in a sound store.
        return createStringError(std::errc::invalid_argument,
                                 "object graph under " + hexNumber(Root.getOpaqueData()) +
                                     " has a cycle through object " + hexNumber(Child.getOpaqueData()));
      }
      continue;
    }
    // Copied because pop_back destroys the frame Top refers to.
    Frame Done = Top;
    Stack.pop_back();
    if (Error E = Visit(Done.ID, Done.Handle))
      return E;
    Seen[Done.ID.getOpaqueData()] = State::Done;
  }
  return Error::success();
}

} // namespace vorn::cas::ondisk
