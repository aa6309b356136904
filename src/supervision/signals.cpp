#include "supervision/signals.h"

#include <pthread.h>
#include <signal.h>

#include <unistd.h>

#include <cstring>

#include "actuation/motion.h"
#include "logging/log.h"
#include "messaging/goodbye.h"

namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

void* wait_for_stop(void*) {
  sigset_t set = stop_set();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  stop_unit_for_signal(sig);
  // Die as the signal would have killed us, so that the parent sees which one it was.
  signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  return nullptr;
}

}  // namespace

void stop_unit_for_signal(int sig) {
  // Halted for good: no command handled from here to the process's death moves a pin.
  bool stopped = actuation_halt();
  // At rest first, then the goodbye: the broker keeps "offline"/"stopped" instead of the will.
  mqtt_goodbye("stopped");
  my_zlog_warn("received %s: %s", strsignal(sig), stopped ? "outputs returned to rest, stopping" : "stopping");
  my_log_close();
}

void stop_unit_with_status(int status, const char* reason) {
  bool stopped = actuation_halt();
  mqtt_goodbye(reason);
  my_zlog_warn("Ending with exit status %d (%s): %s", status, reason, stopped ? "outputs returned to rest" : "stopping");
  my_log_close();
  _exit(status);
}

bool stop_signals_start() {
  sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pthread_t t;
  // It only waits and ends the program: a small stack.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size_t{256} << 10);
  int error = pthread_create(&t, &attr, wait_for_stop, nullptr);
  pthread_attr_destroy(&attr);
  if (error != 0) return false;
  pthread_detach(t);
  return true;
}
