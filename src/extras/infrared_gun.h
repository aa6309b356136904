// An infrared link in the NEC pulse-distance format on two pins: the transmitter sends 32-bit
// words given as hexadecimal text, the receiver decodes frames and prints them. A mark is the
// transmitter pin held high (no carrier is generated); words go out bit 31 first, unchanged.
// The sender times each edge on an absolute deadline of the monotonic clock, at real-time priority
// where the process may (a warning, once, where it may not); the receiver measures marks and
// spaces by polling its pin. Both run on the calling thread.
#pragma once

#include <cstdint>

constexpr int IR_TX_PIN = 25;
constexpr int IR_RX_PIN = 6;
constexpr int IR_MAX_FRAMES = 4;

// Sets the transmitter pin to output and the receiver pin to input; before the calls below. 0.
int infrared_Init();
// Reads 1 to 16 hexadecimal digits (either case), left-padded with '0' to 16, into two words:
// words[0] the first eight digits, words[1] the last eight; *count 2. Other text (null, empty,
// longer, or holding anything but hexadecimal digits) is logged as an error naming the fault,
// and *count is 0.
void pad_and_convert(const char* hex, uint32_t words[2], int* count);
// Converts the text and sends its two words in order, one frame each; refused text sends nothing.
void sendHexString(const char* hex);
// One frame: leader, 32 bits from bit 31 down, the closing mark, then half a second low. The
// thread's scheduling and timer slack are as they were once the closing mark ends.
void sendNEC(uint32_t code);
// Decodes `frames` (1 to IR_MAX_FRAMES) frames, waiting as long as it takes, then prints
// "Received HEX: " with each word as "%08X" and a newline on standard output. A count outside
// that range is logged as an error and nothing is received.
void receiveNEC_Multi(int frames);
void infrared_reset();  // tests: the refused priority is said again
