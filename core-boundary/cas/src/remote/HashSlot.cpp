// Hash slots of keys, computed bit by bit: keys are short, and a table would
// only trade 512 bytes for a few nanoseconds next to a network round trip.
#include "HashSlot.h"

namespace vorn::cas::remote {

namespace {

uint16_t crc16(std::string_view Bytes) {
  uint16_t CRC = 0;
  for (unsigned char B : Bytes) {
    CRC ^= uint16_t(B) << 8;
    for (int I = 0; I != 8; ++I)
      CRC = (CRC & 0x8000) ? uint16_t((CRC << 1) ^ 0x1021) : uint16_t(CRC << 1);
  }
  return CRC;
}

} // namespace

uint16_t keyHashSlot(std::string_view Key) {
  size_t Open = Key.find('{');
  if (Open != std::string_view::npos) {
    size_t Close = Key.find('}', Open + 1);
    if (Close != std::string_view::npos && Close != Open + 1)
      Key = Key.substr(Open + 1, Close - Open - 1);
  }
  return uint16_t(crc16(Key) % NumHashSlots);
}

} // namespace vorn::cas::remote
