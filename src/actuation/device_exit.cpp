#include "actuation/device_exit.h"
uint16_t AppExit_pin_pwm = 0;
std::mutex actuation_mutex;
ModelExit model_exit(int) { return nullptr; }
