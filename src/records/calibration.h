// Detector geometry, indexed by detector index 1..ndet.
#pragma once
#include "records/limits.h"

struct Calibration {
  float l1 = 0.0f;
  float delt[max_det + 1] = {};
  float len2[max_det + 1] = {};
  float tthe[max_det + 1] = {};
  float phi[max_det + 1] = {};
};
extern Calibration calibration;
void reset_calibration();
