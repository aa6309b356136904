// The GPIO library interface that the program calls. On the unit the board maker's
// wiringPi-compatible library stands behind it (per-pin PWM clock and range); elsewhere the
// simulated board of sim.h. Pins are the library's own numbers (the numbering wiringPiSetup selects).
#pragma once

enum : int { INPUT = 0, OUTPUT = 1, PWM_OUTPUT = 2 };
enum : int { LOW = 0, HIGH = 1 };

extern "C" {
// Once at start, before any other call. -1: the library cannot be used.
int wiringPiSetup(void);
void pinMode(int pin, int mode);
void digitalWrite(int pin, int value);
// 0 or 1: the level on the pin.
int digitalRead(int pin);
// Duty of a hardware PWM pin in units of its range; held until the next write.
void pwmWrite(int pin, int value);
void pwmSetClock(int pin, int divisor);
void pwmSetRange(int pin, unsigned int range);
// Starts a software PWM signal; 0 on success.
int softPwmCreate(int pin, int initialValue, int pwmRange);
void softPwmWrite(int pin, int value);
// Waits on the calling thread.
void delayMicroseconds(unsigned int howLong);
}
