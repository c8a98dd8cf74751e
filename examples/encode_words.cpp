// Encodes a few exchange words and prints each with its event advance.
#include <cstdio>

#include "loomwire/loomwire.hpp"

int main() {
  using namespace loomwire;
  // The base is given in 4-byte words, not bytes: 0x52040 / 4 = 0x14810.
  const auto send = encode_send(2, DIRECTION_POSITIVE, 0x52040 / 4);
  if (!send) {
    std::printf("error: %s\n", to_string(send.error()).c_str());
    return 1;
  }
  // Dereferencing send is valid only because the failure case has already returned.
  const Word words[] = {SYNC_3_INSTRUCTION,
                        delay(134),
                        *send,
                        send_off(4083, 1, 0),
                        delay_xpic(112, 0, 0),
                        delay_pic(51, 0, 0x14000),
                        RETURN_INSTRUCTION};
  for (const Word word : words) {
    // The advance is worked out from each encoded word alone; no running total is kept.
    std::printf("0x%08X  advance %u\n", word, instruction_advance(word));
  }
  return 0;
}
