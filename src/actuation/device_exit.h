// Actuation's own: the active model, the lock and the rest states. Other folders use
// actuation/actuation.h.
#pragma once

#include <cstdint>
#include <mutex>

// Model number of the active model (101, 102, 201, 202, 301, 401); 0 when none. Set last by
// the model's initialisation, read-only once the worker threads run.
extern uint16_t AppExit_pin_pwm;

// Held around each exit, each drive or pin command and each alarm evaluation, so that their pin
// writes never interleave.
extern std::mutex actuation_mutex;

// Each writes the model's rest state and nothing else; callers hold actuation_mutex.
void car_exit_0101();
void car_exit_0102();
void tank_exit_0201();
void tank_exit_0202();
void ship_exit_0301();
void ptz_exit_0401();

// The exit of a model number; null for 0 and any unknown number.
using ModelExit = void (*)();
ModelExit model_exit(int model_number);
