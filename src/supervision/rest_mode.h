// `rcunit --rest`: sets up the model's outputs, writes their rest state and exits. For the
// service manager to run after the program ended however it ended (a hang killed by the
// watchdog with SIGABRT included): hardware PWM keeps its last duty after the process dies.
#pragma once

// 0 when the rest state was written or there is no model to rest; 3 when the GPIO library
// cannot be set up; 7 when the settings are refused.
int rest_only();
