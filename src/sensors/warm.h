// The low-voltage alarm: a warning output (pin 16), a battery-change output (pin 20) and a
// buzzer (pin 22), judged from the bus voltage against the configured warning and
// battery-change voltages, only while the unit is idle. The outputs are actuation's
// (actuation_alarm); this module judges the level.
#pragma once

// The configuration service's warning and battery-change voltages, handed down at start
// (both 0 until then).
void alarm_configure(double warn_v, double err_v);

// Idle (watchdog counter 5 or more): at or above the warning voltage all off; below it and at
// or above the battery-change voltage the warning ("电压警告"); below that the battery change
// ("换电警告"). A reading that compares with neither (not a number) changes nothing. Always 0.
int alarm_control(float bus_voltage);
