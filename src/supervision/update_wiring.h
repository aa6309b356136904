// What the program does for updates and the safe mode at each start: a trial counted, the safe
// mode judged from how the last runs ended, and the hooks through which a switched update and a
// failed trial end the program.
#pragma once

// After the log is open and the model set up, before the broker.
void update_start_of_run();
