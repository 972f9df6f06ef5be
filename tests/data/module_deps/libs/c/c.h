#pragma once
#include "src/s/s.h"
