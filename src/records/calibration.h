// Detector geometry, indexed by detector index 1..ndet.
#pragma once
#include <vector>

#include "records/dims.h"
#include "records/table.h"

struct Calibration {
  float l1 = 0.0f;
  // Starts at the limits.h size; size_records_for_run makes the detector arrays anew, zeroed, when
  // that size changes, so fill them only afterwards.
  std::vector<float> delt = indexed_to<float>(max_det);
  std::vector<float> len2 = indexed_to<float>(max_det);
  std::vector<float> tthe = indexed_to<float>(max_det);
  std::vector<float> phi = indexed_to<float>(max_det);
};
extern Calibration calibration;
void reset_calibration();
