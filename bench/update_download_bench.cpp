// Verifying a release image: the streamed download through the strict client
// with its SHA-256 check, beside `sha256sum` of the same file and a bare `curl`
// download of it from the same loopback HTTPS server (openssl s_server -WWW), in
// the same run. Read the results as ratios. The peak resident memory is
// reported per size: it must stay flat as the image grows.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "libs/pvk_common/tls.h"
#include "libs/sys/trust_roots.h"
#include "src/pvks_http/http_client.h"
#include "src/updater/download.h"
#include "tests/support/daemons.h"

namespace {

namespace fs = std::filesystem;

struct TestCa : sys::TrustRootSource {
  sys::RootCertificates roots;
  sys::RootCertificates system_roots() override { return roots; }
  sys::RootCertificates platform_roots() override { return roots; }
};

// One served image per size, made once.
struct Served {
  qx_test::TempDir dir;
  std::unique_ptr<qx_test::LoopbackDaemon> server;
  std::string digest;
  uint64_t size = 0;
};

Served& served(uint64_t mib) {
  static std::map<uint64_t, std::unique_ptr<Served>> all;
  auto& s = all[mib];
  if (s) return *s;
  s = std::make_unique<Served>();
  s->size = mib << 20;
  {
    std::ofstream out(s->dir / "image.dmg", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (uint64_t i = 0; i < mib; ++i) {
      for (size_t j = 0; j < block.size(); j += 64) block[j] = char(i + j);
      out.write(block.data(), std::streamsize(block.size()));
    }
  }
  auto sum = qx_test::run_process({"/usr/bin/sha256sum", (s->dir / "image.dmg").string()});
  s->digest = sum.out.substr(0, 64);
  const auto& certs = qx_test::test_certificates();
  const fs::path here = fs::current_path();
  fs::current_path(s->dir.path());  // s_server -WWW serves its working directory
  s->server = std::make_unique<qx_test::LoopbackDaemon>([&](uint16_t port) {
    return std::vector<std::string>{"/usr/bin/openssl", "s_server", "-quiet", "-WWW", "-accept",
                                    fmt::format("127.0.0.1:{}", port), "-cert", certs.path("server.pem"), "-key",
                                    certs.path("server.key")};
  });
  fs::current_path(here);
  return *s;
}

void setup_client(const Served& s) {
  static auto ca = std::make_shared<TestCa>();
  ca->roots.pem = {qx_test::read_file(qx_test::test_certificates().dir / "ca.pem")};
  sys::trust_roots().replace(ca);
  auto env = std::make_shared<libquendrix::pvks_http::http_client::HttpClientEnv>();
  env->connect_to = {fmt::format("releases.quendrix.net:443:127.0.0.1:{}", s.server->port())};
  libquendrix::pvks_http::http_client::http_client_env().replace(env);
  // s_server does not answer the strict client's HEAD probe: the flavour is
  // known, as it is after the metadata downloads of a real update round.
  pvk_common::tls::upsert_tls_cache("https://releases.quendrix.net/image.dmg", pvk_common::tls::TlsType::BuiltinTls,
                                    false);
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_VerifiedDownload(benchmark::State& state) {
  Served& s = served(uint64_t(state.range(0)));
  setup_client(s);
  qx_test::TempDir out;
  const auto target = out / "image.dmg";
  for (auto _ : state) {
    fs::remove(target);
    auto st = libquendrix::updater::download::download_verified_file("https://releases.quendrix.net/image.dmg",
                                                                      target, s.size, s.digest);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * s.size));
  state.counters["peak_rss_MiB"] = double(peak_rss_kib()) / 1024;
}
BENCHMARK(BM_VerifiedDownload)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Sha256sum(benchmark::State& state) {
  Served& s = served(uint64_t(state.range(0)));
  for (auto _ : state) qx_test::run_process({"/usr/bin/sha256sum", (s.dir / "image.dmg").string()});
  state.SetBytesProcessed(int64_t(state.iterations() * s.size));
}
BENCHMARK(BM_Sha256sum)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_BareCurlDownload(benchmark::State& state) {
  Served& s = served(uint64_t(state.range(0)));
  qx_test::TempDir out;
  const auto ca = (qx_test::test_certificates().dir / "ca.pem").string();
  for (auto _ : state)
    qx_test::run_process({"/usr/bin/curl", "-s", "-o", (out / "image.dmg").string(), "--cacert", ca, "--connect-to",
                          fmt::format("releases.quendrix.net:443:127.0.0.1:{}", s.server->port()),
                          "https://releases.quendrix.net/image.dmg"});
  state.SetBytesProcessed(int64_t(state.iterations() * s.size));
}
BENCHMARK(BM_BareCurlDownload)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
