// The low-voltage alarm: a warning output (pin 16), a battery-change output (pin 20) and a
// buzzer (pin 22), judged from the bus voltage against the configured warning and
// battery-change voltages, only while the unit is idle.
#pragma once

// Idle (watchdog counter 5 or more): at or above warn_voltage_value all off; below it and at or
// above err_voltage_value the warning ("电压警告"); below err_voltage_value the battery change
// ("换电警告"). A reading that compares with neither (not a number) changes nothing. Takes
// actuation_mutex around its pin writes. Always 0.
int alarm_control(float bus_voltage);
// 1: pin 20 on, then pin 22 on when enable_buzzer_value; 0: pins 20 and 22 off; else nothing.
// Returns the switch. The caller holds actuation_mutex.
int alarm_highest(int on);
// 1: pin 16 on; 0: pin 16 off; else nothing. Returns the switch. The caller holds actuation_mutex.
int alarm_low(int on);
