// One driver at a time. A drive or pin command may name its driver (head.driver); the first
// such command takes the unit for that driver, each of its commands renews the hold, and the
// hold ends driver_hold_ms after its last one or at once on its release. The name is a label
// that keeps cooperating operators from fighting, not a proof of identity: who may command a
// unit at all is for the broker's accounts and ACL. Motion (motion.h) is its one caller in the
// program: it judges the hold after the latch and takes it only for a command it applies.
#pragma once

#include <cstdint>
#include <string>

// A drive or pin command from `driver` ("" when it names none) at `now_ms`: true when it may
// go ahead (taking or renewing the hold); false with the reason. `changed`: the holder changed.
bool driver_hold_admit(const std::string& driver, int64_t now_ms, int64_t hold_ms, bool required,
                       std::string& why, bool& changed);
// The same judgement without taking or renewing the hold.
bool driver_hold_would_admit(const std::string& driver, int64_t now_ms, int64_t hold_ms, bool required,
                             std::string& why);

enum class HoldRelease { kReleased, kNotHeld, kOtherHolder };
// A release by `driver`; `holder` gets who holds the unit.
HoldRelease driver_release(const std::string& driver, int64_t now_ms, int64_t hold_ms, std::string& holder);

// Renews the hold of `driver` when it is the one who holds the unit (a message of any kind from
// it while the unit is latched); nothing otherwise.
void driver_hold_renew(const std::string& driver, int64_t now_ms, int64_t hold_ms);

// Who holds the unit at `now_ms`, or "".
std::string driver_holder(int64_t now_ms, int64_t hold_ms);

// Nobody holds the unit (tests).
void driver_hold_reset();
