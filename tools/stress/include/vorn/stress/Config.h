// The generation record of vorn-stress: what one pass of data generation
// builds, drawn at random per stress iteration or built from the gen-data
// options, printed as one "## Configuration:" line and passed to children as
// five "--name=value" words.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn {
class raw_ostream;
} // namespace vorn

namespace vorn::stress {

/// Eight bytes, laid out as the random draw fills them: byte 0 holds Fork
/// (bit 0) and Kill (bit 1), then the three 8-bit counts, then the two
/// 16-bit values.
struct Config {
  /// Generate through subprocesses instead of in this process.
  uint8_t Fork : 1;
  /// With Fork: stop each subprocess after a one-second wait.
  uint8_t Kill : 1;
  uint8_t : 6;
  /// Concurrent generator tasks (and with Fork, subprocesses).
  uint8_t NumShards;
  /// References of every node above the bottom level.
  uint8_t NumChildren;
  /// Levels of each generated tree.
  uint8_t TreeDepth;
  /// Random data bytes of each node.
  uint16_t DataLength;
  /// Threshold deciding which nodes get an extra 65536 bytes.
  uint16_t PrecentFile;

  Config();

  /// Reduces eight raw bytes to the ranges of a stress iteration: shards below
  /// 20, children below 32, depth below 8, data below 4096, percentage below
  /// 100; Fork and Kill keep their bits. ForceKill sets both.
  static Config fromRandomBytes(const std::array<uint8_t, 8> &Bytes, bool ForceKill);
  /// fromRandomBytes over bytes from the kernel's random source.
  static Config random(bool ForceKill);
  /// The gen-data configuration: a zero count takes its default (20 shards,
  /// 32 children, depth 8, 4096 bytes; the percentage has none), then each
  /// value is narrowed to its field. Fork and Kill are off.
  static Config fromValues(uint32_t NumShards, uint32_t NumChildren, uint32_t TreeDepth,
                           uint32_t DataLength, uint32_t PrecentFile);

  /// One "## Configuration: ..." line (shards, depth, children order).
  void print(raw_ostream &OS) const;
  /// print to standard error.
  void print() const;
  /// The five gen-data options (shards, children, depth, length, percentage).
  void appendArgs(std::vector<std::string> &Args) const;
};

static_assert(sizeof(Config) == 8, "Config is an eight-byte record");

} // namespace vorn::stress
