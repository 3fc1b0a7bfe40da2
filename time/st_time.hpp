// The time module for this tree's C++ code: the C header, plus the std:: names of its integer
// types that this code writes.
#pragma once

#include <cstdint>

#include "epochlist/st_time.h"
