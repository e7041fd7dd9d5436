// What each worker of the multi-process test writes, shared by the worker and
// the test that checks the result.
#pragma once

#include <string>

namespace vorn::bridgetest {

/// Written by every worker: the same object and entry from all of them.
inline std::string sharedData(int I) { return "shared object " + std::to_string(I); }
inline std::string sharedKey(int I) { return "shared key " + std::to_string(I); }
/// Written by one worker only; the object references the shared one.
inline std::string ownData(int Worker, int I) {
  return "worker " + std::to_string(Worker) + " object " + std::to_string(I);
}
inline std::string ownKey(int Worker, int I) {
  return "worker " + std::to_string(Worker) + " key " + std::to_string(I);
}

} // namespace vorn::bridgetest
