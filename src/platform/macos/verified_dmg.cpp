/*
 * Mounts a disk image at a fresh directory by running mktemp and hdiutil, and later undoes both
 * steps. The path returned by attach_dmg is the only record of the mount, so the caller must keep
 * it and hand it to detach_dmg. Attach failures come back as errors, while teardown failures are
 * only logged.
 */
#include "src/platform/macos/verified_dmg.h"

#include <unistd.h>

#include <cerrno>

#include "libs/pvk_common/base/utf8.h"
#include "libs/pvk_common/log/log.h"
#include "libs/sys/run_program.h"
#include "src/platform/macos/layout.h"

namespace libquendrix::platform::macos::verified_dmg {

namespace {
constexpr const char* kTarget = "libquendrix::platform::macos::verified_dmg";
}  // namespace

pvk_common::Result<std::string> attach_dmg(const std::string& image) {
  const Layout& l = layout();
  auto made = sys::run_program(l.tools.mktemp, {"-d", l.temp_dir + "/.quendrixmount-XXXXXX"});
  if (!made) return std::move(made).error();
  if (!made->success())
    return pvk_common::Error("Failed to create a private DMG mount directory: " + pvk_common::lossy_trimmed(made->err));
  if (!pvk_common::is_valid_utf8(made->out))
    return pvk_common::Error("Invalid DMG mount directory: " + pvk_common::utf8_error_text(made->out));
  // mktemp ends its output with a newline, which would otherwise become part of the mount point
  // and of every later path.
  const std::string mount(pvk_common::trim_ascii_space(made->out));
  if (mount.empty()) return pvk_common::Error("Failed to create a private DMG mount directory");

  auto attached = sys::run_program(l.tools.hdiutil, {"attach", "-readonly", "-nobrowse", "-mountpoint", mount, image});
  if (!attached) {
    remove_mount_dir(mount);
    return std::move(attached).error();
  }
  // hdiutil ran but reported failure; the directory exists already, so it is removed before
  // returning.
  if (!attached->success()) {
    remove_mount_dir(mount);
    return pvk_common::Error("Failed to attach DMG image at " + image + " to " + mount + ": " +
                             sys::wait_status_text(attached->wait_status) + ": " + pvk_common::lossy_trimmed(attached->err));
  }
  return mount;
}

void detach_dmg(const std::string& mount_dir) {
  auto detached = sys::run_program(layout().tools.hdiutil, {"detach", mount_dir, "-force"}, sys::Output::Inherit);
  if (!detached)
    QX_WARN(kTarget, "Failed to detach DMG mount {}: {}", mount_dir, detached.error());
  else if (!detached->success())
    QX_WARN(kTarget, "Failed to detach DMG mount {}: {}", mount_dir, sys::wait_status_text(detached->wait_status));
  // Runs even after a failed detach; rmdir then refuses a directory that is still a mount point,
  // giving a second warning.
  remove_mount_dir(mount_dir);
}

void remove_mount_dir(const std::string& mount_dir) {
  // rmdir deletes only an empty directory, so files of a still mounted image are never touched.
  if (::rmdir(mount_dir.c_str()) == 0 || errno == ENOENT) return;
  QX_WARN(kTarget, "Failed to remove DMG mount directory {}: {}", mount_dir, pvk_common::Error::from_errno(errno));
}

}  // namespace libquendrix::platform::macos::verified_dmg
