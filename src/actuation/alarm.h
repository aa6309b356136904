// The voltage alarm's outputs: the warning (pin 16), the battery change (pin 20) and the buzzer
// (pin 22). Written only through actuation_alarm, which holds actuation_mutex.
#pragma once

// Whether the battery change sounds the buzzer (the service's switch); off until set.
void alarm_buzzer_set(bool on);
// 1: pin 20 on, then pin 22 on when the buzzer is switched on; 0: pins 20 and 22 off; else
// nothing. Returns the switch. The caller holds actuation_mutex.
int alarm_highest(int on);
// 1: pin 16 on; 0: pin 16 off; else nothing. Returns the switch. The caller holds actuation_mutex.
int alarm_low(int on);
