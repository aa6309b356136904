// The model table and the model's start. Other folders reach the outputs only through
// actuation/motion.h, which owns whether and how the unit may move; this header says which
// model the unit is and starts it.
#pragma once

#include <cstdint>

// One row per model: the ID code (characters 2 to 5 of the ID) and its operations.
struct ModelRow {
  const char* code;
  uint16_t model_number;
  void (*init)();                        // registers and sets up the outputs, then marks the model
  // A drive command record: true when it wrote an output (or latched a turn); null: the model
  // has no drive.
  bool (*drive)(const uint8_t* record);
  void (*exit)();                        // writes the model's rest state and nothing else
};

// The row at a 1-based position of the model table, as the ID table numbers the codes (1..6);
// null for any other position.
const ModelRow* model_row_at(int index);
// The row of an ID code ("0101"), or null.
const ModelRow* model_row_for(const char* code);
// The row of a model number (101 ...), or null (0: no model).
const ModelRow* model_row_of(int model_number);

// Start-up, before the worker threads: the row's initialisation under the actuation lock
// (nothing once the unit is halted).
void actuation_start(const ModelRow& row);
// Whether the active model drives the pin (a registered output, or a hardware PWM pin).
bool actuation_owns_pin(int pin);

// The active model's number (101, 102, 201, 202, 301, 401), or 0 when none runs.
int active_model();

// The configuration service's values that the outputs use, handed down once at start: the
// software-PWM duty of a switched-on output (fraction of full) and the buzzer switch.
void actuation_configure(double shot_speed, bool buzzer);
