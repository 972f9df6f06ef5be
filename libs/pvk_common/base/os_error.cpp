/*
 * Turns an errno value into log text: the short form is Error's own message, the long one joins
 * code, kind and strerror text.
 */
#include "libs/pvk_common/base/os_error.h"

#include <fmt/format.h>

#include <cstring>

#include "libs/pvk_common/base/error.h"

namespace pvk_common {

std::string os_display(int err) { return Error::from_errno(err).message(); }

std::string os_debug(int err) {
  return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", err, io_kind_name(Error::kind_of_errno(err)),
                     std::strerror(err));
}

}  // namespace pvk_common
