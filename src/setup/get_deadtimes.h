#pragma once
// The (all zero) dead-time table of every module; writes deadtime.cor.
void get_deadtimes();
