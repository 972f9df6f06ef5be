// The IPC message codec on representative frames, beside a library JSON parse
// of the same bytes in the same run: decoding (UTF-8 check, envelope and
// payload, building the records) and encoding, in bytes per second, next to
// rapidjson parsing the text into its DOM (which builds no records). Read the
// results as ratios against Parse.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "src/ipc/message/data.h"

namespace {

using libquendrix::ipc::Data;
using libquendrix::ipc::FS;

// A configuration push with a full identity record and a settings record with
// a grant text and a filled option map.
Data sync_push() {
  pvk_common::config::Config c;
  c.id = "123456789";
  c.enc_id = "00VGhpcyBpcyBhbiBlbmNyeXB0ZWQgaWQgdGV4dA==";
  c.password = "00dGhlIHN0b3JlZCBwZXJtYW5lbnQgcGFzc3dvcmQgdGV4dA==";
  c.salt = "6tmc2s";
  c.key_pair.first.resize(64);
  c.key_pair.second.resize(32);
  for (size_t i = 0; i < 64; ++i) c.key_pair.first[i] = uint8_t(i * 37 + 11);
  for (size_t i = 0; i < 32; ++i) c.key_pair.second[i] = uint8_t(i * 53 + 7);
  c.key_confirmed = true;
  for (int i = 0; i < 8; ++i) c.keys_confirmed["rs-" + std::to_string(i) + ".example.net"] = i % 2 == 0;
  pvk_common::config::Config2 c2;
  c2.rendezvous_server = "rs-ny.example.net:21116";
  c2.nat_type = 1;
  c2.serial = 3;
  c2.unlock_pin = "00cGluIHRleHQ=";
  std::string grants;
  for (int i = 0; i < 10; ++i)
    grants += "[[grant]]\nid = \"" + std::string(64, char('a' + i)) + "\"\nname = \"device " + std::to_string(i) +
              "\"\nexpires = 1767225600\n";
  c2.trusted_devices_v2 = pvk_common::config::TomlValue::text(grants);
  c2.socks = pvk_common::config::Socks5Server{"socks5://proxy.example:1080", "user", "secret"};
  for (int i = 0; i < 40; ++i) c2.options["option-key-" + std::to_string(i)] = i % 3 ? "Y" : "some longer value";
  return Data::SyncConfig{std::make_pair(c, c2)};
}

// A write request announcing 500 files.
Data fs_file_list() {
  FS::NewWrite w;
  w.path = "/Users/someone/Documents/transfer";
  w.id = 17;
  w.file_num = 0;
  for (int i = 0; i < 500; ++i) {
    w.files.emplace_back("project/src/module_" + std::to_string(i / 20) + "/file_" + std::to_string(i) + ".cpp",
                         uint64_t(1000 + i * 977));
    w.total_size += w.files.back().second;
  }
  w.conn_id = 3;
  return Data::FS{FS(w)};
}

// Small control messages, decoded and encoded together as one batch.
std::vector<Data> control_messages() {
  return {Data::Close{}, Data::Options{}, Data::ClickTime{1718000000123}, Data::SyncConfig{},
          Data::CmErr{"file not found"}, Data::NatType{1}};
}

std::vector<std::string> texts_of(const std::vector<Data>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) {
    out.emplace_back();
    if (!d.write_json(out.back())) std::abort();
  }
  return out;
}

const std::vector<std::string>& frames(int which) {
  static const std::vector<std::string> sync = texts_of({sync_push()});
  static const std::vector<std::string> fs = texts_of({fs_file_list()});
  static const std::vector<std::string> control = texts_of(control_messages());
  return which == 0 ? sync : which == 1 ? fs : control;
}

int64_t total_bytes(const std::vector<std::string>& ts) {
  int64_t n = 0;
  for (const auto& t : ts) n += int64_t(t.size());
  return n;
}

void label(benchmark::State& state) {
  static const char* kNames[] = {"sync_push", "fs_file_list", "control_messages"};
  state.SetLabel(kNames[state.range(0)]);
}

void Decode(benchmark::State& state) {
  const auto& ts = frames(int(state.range(0)));
  for (auto _ : state) {
    for (const auto& t : ts) {
      auto d = libquendrix::ipc::data_from_frame(t);
      if (!d) std::abort();
      benchmark::DoNotOptimize(d);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(ts));
  label(state);
}

void Encode(benchmark::State& state) {
  const auto& ts = frames(int(state.range(0)));
  std::vector<Data> ds;
  for (const auto& t : ts) ds.push_back(*libquendrix::ipc::data_from_frame(t));
  std::string out;
  for (auto _ : state) {
    for (const auto& d : ds) {
      out.clear();
      if (!d.write_json(out)) std::abort();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(ts));
  label(state);
}

// The library baseline: a DOM parse of the same bytes, UTF-8 validated as ours is.
void Parse(benchmark::State& state) {
  const auto& ts = frames(int(state.range(0)));
  for (auto _ : state) {
    for (const auto& t : ts) {
      rapidjson::Document doc;
      doc.Parse<rapidjson::kParseValidateEncodingFlag>(t.data(), t.size());
      if (doc.HasParseError()) std::abort();
      benchmark::DoNotOptimize(doc);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(ts));
  label(state);
}

BENCHMARK(Parse)->DenseRange(0, 2);
BENCHMARK(Decode)->DenseRange(0, 2);
BENCHMARK(Encode)->DenseRange(0, 2);

}  // namespace
