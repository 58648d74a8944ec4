#include "driver/morlavine_new.h"

int main() { return run_program(); }
