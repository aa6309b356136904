#include "base/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

void child_reset_signals() {
  // Every disposition we may have inherited or set; the C library keeps its own two reserved
  // signals out of reach, and SIGKILL and SIGSTOP cannot change.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

int run_shell(const std::string& command) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    child_reset_signals();
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}
