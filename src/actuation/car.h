// Start-up of the two cars: registers the 12 outputs, sets up pins 21 and 2 for hardware PWM,
// brings the drive to rest and, last, sets AppExit_pin_pwm. Once per run, before the threads.
#pragma once

// Throttle 75, steering 90 degrees; model 101.
void car_Init_0101();
// Motor duty 0, steering 90 degrees; model 102.
void car_Init_0102();
