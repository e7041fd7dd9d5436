// Digests on many threads at once: each thread's own context gives every
// thread the right digests.
#include "vorn/support/Hex.h"
#include "vorn/support/SHA1.h"
#include "vorn/support/SHA256.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace vorn;

namespace {

TEST(DigestThreads, ConcurrentOneShotDigestsAreRight) {
  // Expected digests computed up front, on this thread.
  std::vector<std::string> Inputs;
  std::vector<SHA1::Digest> Want1;
  std::vector<SHA256::Digest> Want256;
  for (size_t I = 0; I < 64; ++I) {
    Inputs.push_back(std::string(I * 37 % 300, static_cast<char>('a' + I % 26)) +
                     std::to_string(I));
    Want1.push_back(SHA1::hash(Inputs.back()));
    Want256.push_back(SHA256::hash(Inputs.back()));
  }
  std::atomic<size_t> Wrong{0};
  std::vector<std::thread> Threads;
  for (unsigned T = 0; T < 8; ++T)
    Threads.emplace_back([&, T] {
      for (size_t Round = 0; Round < 200; ++Round) {
        size_t I = (T * 13 + Round) % Inputs.size();
        if (SHA1::hash(Inputs[I]) != Want1[I] || SHA256::hash(Inputs[I]) != Want256[I])
          ++Wrong;
      }
    });
  for (std::thread &T : Threads)
    T.join();
  EXPECT_EQ(Wrong.load(), 0u);
  EXPECT_EQ(toHex(SHA1::hash("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

} // namespace
