// Throughput of CtrStream on relay-sized chunks, next to a bare EVP_EncryptUpdate loop that shows
// how much of any gap to `openssl speed` is ours and how much is the machine's.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "protocol/aes.hpp"

namespace {

// The size `openssl speed -bytes 65536` is compared against, and a full relay read.
constexpr size_t CHUNK = 64 * 1024;

constexpr std::array<uint8_t, 32> KEY = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                                         0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                                         0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
constexpr std::array<uint8_t, 16> IV = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
                                        0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};

std::vector<uint8_t> chunk() {
  return std::vector<uint8_t>(CHUNK, 0xa5);
}

void finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(CHUNK));
}

// The hot path: a session encrypts the buffer it just read, in place.
void ctr_stream_apply(benchmark::State& state) {
  corvane::CtrStream stream(KEY, IV);
  auto data = chunk();
  for (auto _ : state) {
    stream.apply(data);
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  finish(state);
}

void ctr_stream_update_into(benchmark::State& state) {
  corvane::CtrStream stream(KEY, IV);
  auto in = chunk();
  std::vector<uint8_t> out(CHUNK);
  for (auto _ : state) {
    stream.update(in, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  finish(state);
}

// The allocating form: one fresh 64 KiB vector per call, which is what a caller pays for
// using it on the relay path.
void ctr_stream_update_alloc(benchmark::State& state) {
  corvane::CtrStream stream(KEY, IV);
  auto in = chunk();
  for (auto _ : state) {
    corvane::Bytes out = stream.update(in);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  finish(state);
}

// What `openssl speed -evp` itself runs per block: one EVP_EncryptUpdate in place, no wrapper.
void evp_update_in_place(benchmark::State& state) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, KEY.data(), IV.data()) != 1) {
    state.SkipWithError("EVP_EncryptInit_ex failed");
    return;
  }
  auto data = chunk();
  int produced = 0;
  for (auto _ : state) {
    EVP_EncryptUpdate(ctx.get(), data.data(), &produced, data.data(), static_cast<int>(data.size()));
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  finish(state);
}

BENCHMARK(ctr_stream_apply);
BENCHMARK(ctr_stream_update_into);
BENCHMARK(ctr_stream_update_alloc);
BENCHMARK(evp_update_in_place);

}  // namespace

BENCHMARK_MAIN();
