"""The module check on its test tree (tests/data/module_deps) reports exactly
the faults planted there, and nothing that is allowed."""
import importlib.util
import os
import sys
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
spec = importlib.util.spec_from_file_location("check", os.path.join(ROOT, "tools", "check-module-deps.py"))
check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check)


class ModuleCheck(unittest.TestCase):
    def test_reports_every_planted_fault_and_nothing_else(self):
        problems = check.check(os.path.join(ROOT, "tests", "data", "module_deps"))
        self.assertEqual(sorted(problems), sorted([
            "libs/a/a.cpp:1: qx_a includes libs/b/b.h of qx_b, which it does not declare",
            "qx_c: declares qx_s of src/s, but libs/ never depends on src/",
            "libs/c/c.h:2: includes src/s/s.h, but libs/ never depends on src/",
            "src/s/s.cpp:12: posix_spawnp outside libs/sys",
            "src/s/s.cpp:13: dlopen outside libs/sys",
            "src/s/s.cpp:14: /proc outside libs/sys",
            "src/s/s.h:5: namespace testing outside tests: a test seam is the module's environment slot or a "
            "function marked (tests)",
            "src/s/s.h:6: reset_for_test outside tests: a test seam is the module's environment slot or a "
            "function marked (tests)",
            "src/s/s.h:7: reset_for_testing outside tests: a test seam is the module's environment slot or a "
            "function marked (tests)",
            "libs/b/spawn.cpp:6: asio::detached drops a task's exception; use pvk_common::log::Detached",
            "src/t/t.cpp:2: qx_t includes libs/sys/sys.h of qx_sys, which it does not declare "
            "(it comes only through qx_s)",
            "src/t/t.cpp:4: qx_t includes <sodium.h> but does not declare PkgConfig::SODIUM",
            "src/t/t.cpp:5: qx_t includes <curl/curl.h> but does not declare CURL::libcurl",
            "src/t/t.cpp:6: qx_t includes <boost/asio/post.hpp> but does not declare Asio::asio",
        ]))

    def test_third_party_headers_map_to_their_targets(self):
        cases = [
            ("boost/asio/ssl/stream.hpp", ("Asio::asio",)),
            ("boost/system/error_code.hpp", ("Asio::asio",)),
            ("boost/beast/http.hpp", ("Beast::beast",)),
            ("boost/container/flat_map.hpp", ("Boost::headers",)),
            ("nice/agent.h", ("PkgConfig::NICE",)),
            ("glib-object.h", ("PkgConfig::NICE",)),
            ("usrsctp.h", ("PkgConfig::USRSCTP",)),
            ("openssl/ssl.h", ("OpenSSL::SSL",)),
            ("openssl/evp.h", ("OpenSSL::Crypto", "OpenSSL::SSL")),
            ("toml++/toml.hpp", ("PkgConfig::TOMLPP",)),
            ("fmt/core.h", ("fmt::fmt",)),
            ("unistd.h", None),
            ("sys/socket.h", None),
            ("glibc_header.h", None),
        ]
        for header, want in cases:
            with self.subTest(header=header):
                self.assertEqual(check.third_party_targets(header), want)

    def test_platform_calls_are_found_in_code_only(self):
        cases = [
            ('  pid = posix_spawn(&p, path, 0, 0, argv, env);', "posix_spawn"),
            ('  posix_spawnp(&p, "ls", 0, 0, argv, env);', "posix_spawnp"),
            ('  void* h = ::dlopen(path.c_str(), RTLD_NOW);', "dlopen"),
            ('  std::ifstream in("/proc/" + pid + "/comm");', "/proc"),
            ('  posix_spawn_file_actions_init(&a);', None),
            ('  const char* p = "/process";', None),
            ('  run();  // not through posix_spawn or dlopen, nor "/proc/self"', None),
        ]
        for line, want in cases:
            with self.subTest(line=line):
                self.assertEqual(check.platform_call(line), want)

    def test_seams_of_the_refused_styles_are_found_in_code_only(self):
        cases = [
            ("namespace testing {", "namespace testing"),
            ("namespace  testing{", "namespace testing"),
            ("void set_identifier_for_test(std::string id);", "set_identifier_for_test"),
            ("  g_hook_for_testing = nullptr;", "g_hook_for_testing"),
            ("class Fixture : public ::testing::Test {", None),
            ("namespace testing_support {", None),
            ("bool for_test_only();", None),
            ("void reset_for_tests();", None),
            ("}  // namespace testing", None),
        ]
        for line, want in cases:
            with self.subTest(line=line):
                self.assertEqual(check.seam_style(line), want)


if __name__ == "__main__":
    sys.exit(unittest.main())
