// The user-database name of the effective user id.
#pragma once

#include <string>

#include "libs/pvk_common/base/error.h"
#include "libs/sys/replaceable.h"

namespace sys {

class CurrentUserSource {
 public:
  virtual ~CurrentUserSource() = default;
  virtual pvk_common::Result<std::string> effective_user_name() = 0;
};

class LinuxCurrentUser : public CurrentUserSource {
 public:
  pvk_common::Result<std::string> effective_user_name() override;
};

Replaceable<CurrentUserSource>& current_user_source();

}  // namespace sys
