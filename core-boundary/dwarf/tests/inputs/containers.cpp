// Standard containers: large amounts of template debug information.
#include <map>
#include <string>
#include <vector>

int countDistinct(const std::vector<std::string> &Names) {
  std::map<std::string, int> Counts;
  for (const std::string &N : Names)
    ++Counts[N];
  return static_cast<int>(Counts.size());
}
