#pragma once

void ptr_Init_0401();
