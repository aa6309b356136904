// Stands in for the board maker's library where it is absent, so that the board configuration
// (RCUNIT_BOARD=board) can be built and linked: that proves that nothing above the board layer
// needs the simulated board. It drives nothing and is never installed or packaged.
#include "board/gpio.h"

int wiringPiSetup(void) { return -1; }
void pinMode(int, int) {}
void digitalWrite(int, int) {}
int digitalRead(int) { return 0; }
void pwmWrite(int, int) {}
void pwmSetClock(int, int) {}
void pwmSetRange(int, unsigned int) {}
int softPwmCreate(int, int, int) { return -1; }
void softPwmWrite(int, int) {}
void delayMicroseconds(unsigned int) {}
