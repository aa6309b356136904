#include "extras/infrared_gun.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <atomic>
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

// Above every thread of normal priority, below the kernel's own real-time threads.
constexpr int kSendPriority = 10;
// The end of each wait spent reading the clock: a wake-up from sleep comes up to some 50 µs late
// on a busy machine, a tenth of a bit mark. About 7 % of a core while a frame goes out.
constexpr int kSpinUs = 60;

// The calling thread's scheduling as it was before a frame, to give back after it.
struct Scheduling {
  int policy = SCHED_OTHER;
  sched_param param{};
  int slack_ns = -1;
  bool raised = false;
};

std::atomic<bool> g_refusal_said{false};

// Real-time priority while a frame goes out, where the process may, so that other work on the
// board does not stretch its marks and spaces; the timer slack at 1 ns (a normal thread's 50 µs
// would lengthen every wait). Says once when the priority is refused.
Scheduling take_send_priority() {
  Scheduling was;
  pthread_getschedparam(pthread_self(), &was.policy, &was.param);
  was.slack_ns = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
  sched_param fifo{};
  fifo.sched_priority = kSendPriority;
  int rc = was.policy == SCHED_FIFO ? 0 : pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo);
  was.raised = rc == 0 && was.policy != SCHED_FIFO;
  if (rc != 0 && !g_refusal_said.exchange(true))
    my_zlog_warn("infrared: no real-time priority for sending (%s): load on the board can stretch marks and spaces",
                 strerror(rc));
  return was;
}

void give_back_priority(const Scheduling& was) {
  if (was.raised) pthread_setschedparam(pthread_self(), was.policy, &was.param);
  if (was.slack_ns > 0) prctl(PR_SET_TIMERSLACK, was.slack_ns, 0, 0, 0);
}

// Each edge on its deadline, counted from the frame's first edge, so that a late wake-up does
// not carry into the next bit.
void mark(struct timespec& deadline, int us) {
  digitalWrite(IR_TX_PIN, HIGH);
  Delay_us_until(deadline, us, kSpinUs);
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
  Scheduling was = take_send_priority();
  digitalWrite(IR_TX_PIN, HIGH);
  // Taken after the first edge: no later edge comes sooner than the waits before it add up to.
  struct timespec deadline = Delay_now();
  Delay_us_until(deadline, kLeaderMarkUs, kSpinUs);
  digitalWrite(IR_TX_PIN, LOW);
  Delay_us_until(deadline, kLeaderSpaceUs, kSpinUs);
  for (int bit = 31; bit >= 0; --bit) {
    mark(deadline, kBitMarkUs);
    Delay_us_until(deadline, (code >> bit) & 1u ? kOneSpaceUs : kZeroSpaceUs, kSpinUs);
  }
  // Ends the last bit's space: without it a receiver cannot tell that bit.
  mark(deadline, kBitMarkUs);
  give_back_priority(was);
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

void infrared_reset() { g_refusal_said = false; }
