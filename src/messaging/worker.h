// Work that must not run on the MQTT thread: the reboot and the rename. They say goodbye to
// the broker before the reboot command runs, and only a free MQTT thread can carry that
// goodbye out; a reboot command that takes its time must not hold up drive commands either.
#pragma once

#include <functional>

// Runs a job on the worker thread, in the order posted; false (nothing queued) when 4 jobs
// already wait. Without a started worker the job runs at once on the calling thread.
bool worker_post(std::function<void()> job);

// Starts the worker thread; false when it cannot be created (logged).
bool worker_start();
// Runs what waits, then ends the worker thread (tests).
void worker_stop();
