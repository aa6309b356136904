#include "cloud/request.h"

#include <cstdlib>

bool enable_buzzer_value = false;
double warn_voltage_value = 0.0;
double err_voltage_value = 0.0;
double shot_speed_value = 0.7;
char* force_versionptr = nullptr;
char* errMsgptr = nullptr;
int errCodeValue = 0;

void request_values_reset() {
  enable_buzzer_value = false;
  warn_voltage_value = 0.0;
  err_voltage_value = 0.0;
  shot_speed_value = 0.7;
  free(force_versionptr);
  force_versionptr = nullptr;
  free(errMsgptr);
  errMsgptr = nullptr;
  errCodeValue = 0;
}
