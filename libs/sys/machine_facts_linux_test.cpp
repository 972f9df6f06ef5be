/*
 * Tests the sources of machine facts in three ways. Parsers get fixed texts, so exact results can
 * be checked; the fakes and the scoped replacement are checked for their own behaviour, since
 * other tests can lean on them; the real Linux sources are only held to what should be true on the
 * machine running the test, such as a non-empty processor list.
 */
#include <gtest/gtest.h>

#include "libs/sys/current_user.h"
#include "libs/sys/hostname.h"
#include "libs/sys/machine_id.h"
#include "libs/sys/network.h"
#include "libs/sys/system_info.h"
#include "libs/sys/testing/fakes.h"
#include "tests/support/support.h"

namespace {

TEST(MachineId, ShownAsUpperCaseUuid) {
  struct Case {
    const char* file;
    const char* want;  // nullptr: error
  } cases[] = {
      {"0123456789abcdef0123456789abcdef\n", "01234567-89AB-CDEF-0123-456789ABCDEF"},
      {"  a1b2c3d4e5f60718293a4b5c6d7e8f90  ", "A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90"},
      {"", nullptr},
      {"0123456789abcdef0123456789abcde\n", nullptr},
      {"0123456789abcdef0123456789abcdefg", nullptr},
      {"0123456789abcdef-123456789abcdef", nullptr},
  };
  qx_test::TempDir dir;
  // The rejected texts are an empty one, one of 31 digits, one of 33 characters, and one of 32
  // characters with a hyphen among them, so both the length check and the digit check are reached.
  for (const auto& c : cases) {
    qx_test::write_file(dir / "machine-id", c.file);
    auto got = sys::LinuxMachineId(dir / "machine-id").read();
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.file;
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_FALSE(got.ok()) << c.file;
    }
  }
  EXPECT_FALSE(sys::LinuxMachineId(dir / "missing").read().ok());
}

TEST(FailPlan, FailsFirstKOrAlways) {
  // Two reads fail and the third succeeds; calls() counts the failed ones too, hence 3.
  sys::FakeMachineId flaky("ID", sys::FailPlan::first(2));
  EXPECT_FALSE(flaky.read().ok());
  EXPECT_FALSE(flaky.read().ok());
  EXPECT_EQ(*flaky.read(), "ID");
  EXPECT_EQ(flaky.calls(), 3);
  sys::FakeHostName dead("h", sys::FailPlan::always());
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(dead.read().ok());
  sys::FakeCurrentUser user("root");
  EXPECT_EQ(*user.effective_user_name(), "root");
}

TEST(Replaceable, ScopedSourceRestoresPrevious) {
  auto before = sys::host_name_source().get();
  {
    sys::ScopedSource<sys::HostNameSource> guard(sys::host_name_source(),
                                                 std::make_shared<sys::FakeHostName>("Office Mac 2"));
    EXPECT_EQ(*sys::host_name_source().get()->read(), "Office Mac 2");
  }
  // The guard's scope has ended, so the slot must hold the very same source object as before, not
  // merely one that gives the same name.
  EXPECT_EQ(sys::host_name_source().get(), before);
}

TEST(Network, DefaultRouteFromTable) {
  const char* header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  // eth1 is up but its destination is not zero. eth0 has destination zero, but its flags 0002 lack
  // the up bit 0001. wlan0 has both, with flags 0003, so it is the answer although it comes last.
  std::string table = std::string(header) +
                      "eth1\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                      "eth0\t00000000\t0100A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"  // not up
                      "wlan0\t00000000\t0100A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n";
  EXPECT_EQ(sys::default_route_from_table(table), "wlan0");
  EXPECT_EQ(sys::default_route_from_table(header), std::nullopt);
}

TEST(Network, LinuxSourcesAnswer) {
  sys::LinuxNetwork net;
  auto links = net.link_addresses();
  ASSERT_TRUE(links.ok());
  for (const auto& l : *links) EXPECT_FALSE(l.interface.empty());
  // The interface name becomes part of a path under /sys/class/net, so names that would climb out
  // of that folder must give an error.
  EXPECT_FALSE(net.hardware_address_text("../../etc").ok());
  EXPECT_FALSE(net.hardware_address_text("..").ok());
  auto host = sys::LinuxHostName().read();
  ASSERT_TRUE(host.ok());
  EXPECT_LE(host->size(), 255u);
}

TEST(SystemInfo, ParsesProcTexts) {
  const char* cpuinfo =
      "processor\t: 0\nmodel name\t: Test CPU @ 2.40GHz\ncpu MHz\t\t: 2400.123\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 1\nmodel name\t: Test CPU @ 2.40GHz\ncpu MHz\t\t: 1200.000\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 2\nmodel name\t: Test CPU @ 2.40GHz\ncpu MHz\t\t: 1200.000\nphysical id\t: 0\ncore id\t\t: 1\n\n"
      "processor\t: 3\nmodel name\t: Test CPU @ 2.40GHz\ncpu MHz\t\t: 1200.000\nphysical id\t: 1\ncore id\t\t: 1\n";
  auto cpus = sys::processors_from_cpuinfo(cpuinfo);
  ASSERT_EQ(cpus.size(), 4u);
  EXPECT_EQ(cpus[0].brand, "Test CPU @ 2.40GHz");
  EXPECT_EQ(cpus[0].frequency_mhz, 2400u);
  // Processors 0 and 1 share physical id 0 and core id 0, so they count as one core. Processors 2
  // and 3 have the same core id on different physical ids and count separately, which makes three.
  EXPECT_EQ(sys::physical_cores_from_cpuinfo(cpuinfo), 3);
  // Without the id lines the count is 0, not a guess of one core per processor.
  EXPECT_EQ(sys::physical_cores_from_cpuinfo("processor : 0\n"), 0);
  EXPECT_EQ(sys::memory_total_from_meminfo("MemTotal:       16303412 kB\nMemFree: 1 kB\n"), 16303412ull * 1024);
  EXPECT_EQ(sys::memory_total_from_meminfo("MemFree: 1 kB\n"), std::nullopt);
  EXPECT_EQ(sys::version_id_from_os_release("NAME=\"Debian\"\nVERSION_ID=\"12\"\n"), "12");
  EXPECT_EQ(sys::version_id_from_os_release("VERSION_ID=22.04"), "22.04");
  EXPECT_EQ(sys::version_id_from_os_release("NAME=x\n"), std::nullopt);

  sys::LinuxSystemInfo real;
  auto procs = real.processors();
  ASSERT_TRUE(procs.ok());
  EXPECT_FALSE(procs->empty());
  auto mem = real.memory_total();
  ASSERT_TRUE(mem.ok());
  EXPECT_GT(*mem, 0u);
}

}  // namespace
