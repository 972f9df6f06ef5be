// The host name (at most 255 bytes, not checked for UTF-8 here).
#pragma once

#include <string>

#include "libs/pvk_common/base/error.h"
#include "libs/sys/replaceable.h"

namespace sys {

class HostNameSource {
 public:
  virtual ~HostNameSource() = default;
  virtual pvk_common::Result<std::string> read() = 0;
};

class LinuxHostName : public HostNameSource {
 public:
  pvk_common::Result<std::string> read() override;
};

Replaceable<HostNameSource>& host_name_source();

}  // namespace sys
