// The infrared transmitter's timing on the simulated board with every core of the bench busy: how
// far its marks and spaces stray from the NEC format's, against the relative sleeps it used before.
#pragma once

#include <string>

namespace bench {

struct InfraredTiming {
  int spinners = 0;           // busy processes, one per core the bench may use
  bool real_time = false;     // the sender got real-time priority
  int frames = 0;
  double mark_us = 0, space_us = 0;                    // worst |length − nominal|, on deadlines
  double relative_mark_us = 0, relative_space_us = 0;  // the same with one relative sleep each
};

// Sends `frames` frames each way (sendNEC, then the same edges with one relative sleep per mark
// and space) while one spinning process per core runs; the spinners end by their ids.
InfraredTiming measure_infrared(int frames);

}  // namespace bench
