// Test helper: stores the objects of keys First, First + Step, ... (Count of
// them) into the store at Dir, and after each key is stored writes
// "<key> <CAS ID>\n" to standard output with one write(): that line is the
// acknowledgement. With Loop set it starts over until killed.
//
//   vorn_cas_store_writer <dir> <first> <step> <count> [loop]
#include "WorkloadObjects.h"
#include "vorn/cas/BuiltinCAS.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace vorn;
using namespace vorn::cas;

int main(int argc, char **argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <dir> <first> <step> <count> [loop]\n", argv[0]);
    return 2;
  }
  uint64_t First = std::strtoull(argv[2], nullptr, 10);
  uint64_t Step = std::strtoull(argv[3], nullptr, 10);
  uint64_t Count = std::strtoull(argv[4], nullptr, 10);
  bool Loop = argc > 5;
  auto Stores = createOnDiskUnifiedCASDatabases(argv[1]);
  if (!Stores) {
    std::fprintf(stderr, "%s\n", toString(Stores.takeError()).c_str());
    return 1;
  }
  auto &[CAS, AC] = *Stores;
  do {
    for (uint64_t I = 0; I < Count; ++I) {
      uint64_t K = First + I * Step;
      Expected<CASID> ID = testing::storeKey(*CAS, *AC, K);
      if (!ID) {
        std::fprintf(stderr, "key %llu: %s\n", static_cast<unsigned long long>(K),
                     toString(ID.takeError()).c_str());
        return 1;
      }
      std::string Line = std::to_string(K) + " " + ID->toString() + "\n";
      if (::write(1, Line.data(), Line.size()) != static_cast<ssize_t>(Line.size()))
        return 1;
    }
  } while (Loop);
  return 0;
}
