// Start-up of the two tanks; each sets AppExit_pin_pwm last. Once per run, before the threads.
#pragma once

// 14 plain outputs, 2 and 21 among them, all low; no PWM; model 201.
void tank_Init_0201();
// 9 outputs, software PWM on 27, hardware PWM on 21 and 2 without a duty yet; model 202.
void tank_Init_0202();
