#include "supervision/delay.h"

#include <ctime>

void Delay_Ms(int seconds, int milliseconds) {
  struct timespec t {};
  t.tv_sec = seconds;
  t.tv_nsec = static_cast<long>(milliseconds) * 1000000L;
  nanosleep(&t, nullptr);
}

void Delay_us(int microseconds) {
  struct timespec t {};
  t.tv_sec = 0;
  t.tv_nsec = static_cast<long>(microseconds) * 1000L;
  nanosleep(&t, nullptr);
}
