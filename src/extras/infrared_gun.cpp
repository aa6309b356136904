#include "extras/infrared_gun.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "board/gpio.h"
#include "logging/log.h"
#include "base/delay.h"

namespace {

constexpr int kLeaderMarkUs = 9000;
constexpr int kLeaderSpaceUs = 4500;
constexpr int kBitMarkUs = 560;
constexpr int kOneSpaceUs = 1690;
constexpr int kZeroSpaceUs = 560;
constexpr int kFramePauseUs = 500000;
// A mark this long or longer is a leader, not a bit mark.
constexpr int kLeaderMinUs = kLeaderMarkUs / 2;
// Halfway between the two spaces: a longer space is a 1 bit's.
constexpr int kOneMinUs = (kZeroSpaceUs + kOneSpaceUs) / 2;

constexpr size_t kDigits = 16;

void mark(int us) {
  digitalWrite(IR_TX_PIN, HIGH);
  Delay_us(us);
  digitalWrite(IR_TX_PIN, LOW);
}

uint64_t monotonic_us() {
  struct timespec t {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

// Polls the receiver pin until it reads `level`; the time it did.
uint64_t wait_level(int level) {
  while (digitalRead(IR_RX_PIN) != level) {
  }
  return monotonic_us();
}

// One frame, bit 31 first. Each bit is told by the length of the space after its mark, measured
// between the edges rather than sampled after a sleep, so that the receiver's own sleep overshoot
// cannot shift the decision; the last bit's space ends at the closing mark.
uint32_t receive_frame() {
  for (;;) {
    uint64_t rise = wait_level(1);
    uint64_t fall = wait_level(0);
    if (fall - rise >= kLeaderMinUs) break;
  }
  wait_level(1);
  uint32_t word = 0;
  for (int bit = 31; bit >= 0; --bit) {
    uint64_t fall = wait_level(0);
    uint64_t rise = wait_level(1);
    if (rise - fall >= kOneMinUs) word |= 1u << bit;
  }
  return word;
}

// True when the text can be sent; else logs what is wrong with it.
bool hex_text_valid(const char* hex) {
  if (!hex) {
    my_zlog_error("infrared: no text given");
    return false;
  }
  size_t length = strlen(hex);
  if (length == 0) {
    my_zlog_error("infrared: empty text, 1 to 16 hexadecimal digits expected");
    return false;
  }
  if (length > kDigits) {
    my_zlog_error("infrared: text of %zu characters, more than 16 hexadecimal digits", length);
    return false;
  }
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(hex[i]);
    if (!isxdigit(c)) {
      my_zlog_error("infrared: character %zu of the text (0x%02X) is not a hexadecimal digit", i + 1, c);
      return false;
    }
  }
  return true;
}

}  // namespace

int infrared_Init() {
  pinMode(IR_TX_PIN, OUTPUT);
  pinMode(IR_RX_PIN, INPUT);
  return 0;
}

void pad_and_convert(const char* hex, uint32_t words[2], int* count) {
  *count = 0;
  if (!hex_text_valid(hex)) return;
  char padded[kDigits + 1];
  size_t length = strlen(hex);
  memset(padded, '0', kDigits - length);
  memcpy(padded + (kDigits - length), hex, length + 1);
  for (size_t offset = 0; offset < kDigits; offset += 8) {
    char chunk[9];
    memcpy(chunk, padded + offset, 8);
    chunk[8] = '\0';
    unsigned int word = 0;
    sscanf(chunk, "%x", &word);
    words[(*count)++] = word;
  }
}

void sendHexString(const char* hex) {
  uint32_t words[2];
  int count = 0;
  pad_and_convert(hex, words, &count);
  for (int i = 0; i < count; ++i) sendNEC(words[i]);
}

void sendNEC(uint32_t code) {
  mark(kLeaderMarkUs);
  Delay_us(kLeaderSpaceUs);
  for (int bit = 31; bit >= 0; --bit) {
    mark(kBitMarkUs);
    Delay_us((code >> bit) & 1u ? kOneSpaceUs : kZeroSpaceUs);
  }
  // Ends the last bit's space: without it a receiver cannot tell that bit.
  mark(kBitMarkUs);
  Delay_us(kFramePauseUs);
}

void receiveNEC_Multi(int frames) {
  if (frames < 1 || frames > IR_MAX_FRAMES) {
    my_zlog_error("infrared: cannot receive %d frames, 1 to %d at a time", frames, IR_MAX_FRAMES);
    return;
  }
  uint32_t words[IR_MAX_FRAMES];
  for (int i = 0; i < frames; ++i) words[i] = receive_frame();
  printf("Received HEX: ");
  for (int i = 0; i < frames; ++i) printf("%08X", static_cast<unsigned>(words[i]));
  printf("\n");
  fflush(stdout);
}
