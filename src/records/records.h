// All shared records, and one reset for all of them.
#pragma once
#include "records/calibration.h"
#include "records/dims.h"
#include "records/groups.h"
#include "records/inputfilestrings.h"
#include "records/local_data.h"
#include "records/run_par.h"
#include "records/spec_ratio.h"

// Zero every record and blank its texts (at program start, and in tests).
void reset_records();
