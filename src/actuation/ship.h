#pragma once

void ship_Init_0301();
