// Start-up of the ship: 12 outputs, hardware PWM on 21 and 2 without a duty yet, then
// AppExit_pin_pwm = 301. Once per run, before the threads.
#pragma once

void ship_Init_0301();
