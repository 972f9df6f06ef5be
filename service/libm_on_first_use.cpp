// The program's calls into libm, bound when each is first made (on_first_use.h).
//
// Of libm the program calls only log10 (toml++'s number output) and the
// rounding-mode pair that the C++ runtime's floating-point text conversions
// save and restore; the configuration sync of a starting service needs none of
// them. Linked the usual way, libm would be mapped and relocated, its
// implementations chosen for the processor, at every start.
#include <cfenv>
#include <cmath>

#include "service/on_first_use.h"

// Declared by the C library as its own (builtins, too), so they keep its
// default visibility; the program does not export them.
#define QX_ON_FIRST_USE(ret, name, params, args) QX_BOUND_ON_FIRST_USE("libm.so.6", , ret, name, params, args, noexcept)

QX_ON_FIRST_USE(double, log10, (double x), (x))
QX_ON_FIRST_USE(int, fegetround, (void), ())
QX_ON_FIRST_USE(int, fesetround, (int rounding), (rounding))
