// The service manager's two entries that run from the proven version (`<base>/good/rcunit`):
//   --launch   starts the version `<base>/current` names: the proven one runs on, a new one on
//              trial is executed in this same process with an alarm armed for the end of its
//              trial (a new version that hangs before it is ready dies by SIGALRM and is rolled
//              back), and one started too often without proving itself is rolled back first;
//   --stopped  after every run however it ended: the outputs to rest (as --rest), a trial that
//              failed rolled back, the run's end recorded for the safe mode.
#pragma once

// --launch: returns only when this process itself is to run the unit (`argv` without the
// argument); otherwise it executes the new version and never returns.
void launch_current(char** argv);

// --stopped: 0 when the rest was written (or there was nothing to rest), else the rest's status.
int stopped_only();
