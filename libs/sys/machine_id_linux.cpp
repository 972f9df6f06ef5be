/*
 * Turns the text of the machine id file into UUID form by trimming, checking and regrouping its
 * digits. LinuxMachineId::read opens the file anew on each call and passes the text to
 * machine_id_as_uuid, whose error it returns unchanged.
 */
#include "libs/sys/machine_id.h"

#include <cctype>

#include "libs/sys/file_bytes.h"

namespace sys {

pvk_common::Result<std::string> machine_id_as_uuid(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  if (text.size() != 32) return pvk_common::Error("machine id is not 32 hex digits");
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isxdigit(c)) return pvk_common::Error("machine id is not 32 hex digits");
    // i counts input digits, not output characters, so hyphens before digits 8, 12, 16 and 20 give
    // groups of 8, 4, 4, 4 and 12.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(static_cast<char>(std::toupper(c)));
  }
  return out;
}

pvk_common::Result<std::string> LinuxMachineId::read() {
  FileBytes id = read_file_bytes(file_.c_str());
  // Tested before ok(), which is false for a failed read too and would report it as a failed open.
  if (id.failed_read) return pvk_common::Error("cannot read " + file_.string());
  if (!id.ok()) return pvk_common::Error::from_errno(id.err, "cannot open " + file_.string());
  return machine_id_as_uuid(id.text);
}

Replaceable<MachineIdSource>& machine_id_source() {
  static Replaceable<MachineIdSource> slot(std::make_shared<LinuxMachineId>());
  return slot;
}

}  // namespace sys
