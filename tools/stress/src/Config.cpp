#include "vorn/stress/Config.h"

#include "vorn/support/RandomBytes.h"
#include "vorn/support/raw_ostream.h"

namespace vorn::stress {

Config::Config()
    : Fork(0), Kill(0), NumShards(0), NumChildren(0), TreeDepth(0), DataLength(0),
      PrecentFile(0) {}

Config Config::fromRandomBytes(const std::array<uint8_t, 8> &Bytes, bool ForceKill) {
  Config C;
  C.Fork = Bytes[0] & 1;
  C.Kill = (Bytes[0] >> 1) & 1;
  C.NumShards = Bytes[1] % 20;
  C.NumChildren = Bytes[2] & 31;
  C.TreeDepth = Bytes[3] & 7;
  // The 16-bit fields are read as the record stores them (little-endian).
  uint16_t Length = static_cast<uint16_t>(Bytes[4] | (Bytes[5] << 8));
  uint16_t Precent = static_cast<uint16_t>(Bytes[6] | (Bytes[7] << 8));
  C.DataLength = Length & 0x0FFF;
  C.PrecentFile = Precent % 100;
  if (ForceKill) {
    C.Fork = 1;
    C.Kill = 1;
  }
  return C;
}

Config Config::random(bool ForceKill) {
  std::array<uint8_t, 8> Bytes{};
  // A failed draw leaves zeros: a small, valid configuration.
  (void)getRandomBytes(Bytes.data(), Bytes.size());
  return fromRandomBytes(Bytes, ForceKill);
}

Config Config::fromValues(uint32_t NumShards, uint32_t NumChildren, uint32_t TreeDepth,
                          uint32_t DataLength, uint32_t PrecentFile) {
  // The zero test is on the full option value; narrowing comes after, so 256
  // shards become 0 shards rather than the default.
  auto OrDefault = [](uint32_t V, uint32_t Default) { return V == 0 ? Default : V; };
  Config C;
  C.NumShards = static_cast<uint8_t>(OrDefault(NumShards, 20));
  C.NumChildren = static_cast<uint8_t>(OrDefault(NumChildren, 32));
  C.TreeDepth = static_cast<uint8_t>(OrDefault(TreeDepth, 8));
  C.DataLength = static_cast<uint16_t>(OrDefault(DataLength, 4096));
  C.PrecentFile = static_cast<uint16_t>(PrecentFile);
  return C;
}

void Config::print(raw_ostream &OS) const {
  OS << "## Configuration:"
     << " Fork: " << static_cast<unsigned>(Fork) << " Kill: " << static_cast<unsigned>(Kill)
     << " NumShards: " << static_cast<unsigned>(NumShards)
     << " TreeDepth: " << static_cast<unsigned>(TreeDepth)
     << " NumChildren: " << static_cast<unsigned>(NumChildren)
     << " DataLength: " << static_cast<unsigned>(DataLength)
     << " PrecentFile: " << static_cast<unsigned>(PrecentFile) << "\n";
}

void Config::print() const {
  // One write, so the line never interleaves with other writers of stderr.
  std::string Line;
  raw_string_ostream OS(Line);
  print(OS);
  errs() << Line;
}

void Config::appendArgs(std::vector<std::string> &Args) const {
  Args.push_back("--num-shards=" + std::to_string(NumShards));
  Args.push_back("--num-children=" + std::to_string(NumChildren));
  Args.push_back("--tree-depth=" + std::to_string(TreeDepth));
  Args.push_back("--data-length=" + std::to_string(DataLength));
  Args.push_back("--precent-file=" + std::to_string(PrecentFile));
}

} // namespace vorn::stress
