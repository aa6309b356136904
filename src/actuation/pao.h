// Start-up of the pan-tilt head: 11 outputs, software PWM on 27, the servo PWM set-up, both
// servos to their start angle, then AppExit_pin_pwm = 401. Once per run, before the threads.
#pragma once

void ptr_Init_0401();
