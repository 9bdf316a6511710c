// SPDX-License-Identifier: Apache-2.0
// Sealing, opening and hashing of one full chunk; compare with
// `openssl speed -evp aes-256-gcm -bytes 1048576` and `openssl speed -evp sha256 -bytes 1048576`.

#include <benchmark/benchmark.h>

#include "velorin/crypto/crypto.hpp"

namespace velorin {
namespace {

// The four sealing and opening benchmarks hand time_chunk_step a lambda; it builds one fixture
// before the timed loop, so key derivation and random data stay out of the figures. The fixture's
// sealed chunk is made with the same key, IDs and numbers 7 and 100 that the opening lambdas pass
// back. The hash benchmark needs no key and runs its own loop, and all five report bytes through
// count_chunk_bytes.
struct ChunkFixture {
    std::string session_id = "YD764ERUKY";
    std::string file_id = new_file_id();
    // Members are initialised in the order they are declared: file_id has to stay above this, and
    // the key, IDs and plaintext above `sealed`.
    SecureBytes file_key = derive_file_key(random_bytes(32), file_id, new_file_salt());
    Bytes plaintext = random_bytes(CHUNK_SIZE);
    Bytes sealed = encrypt_chunk(file_key, session_id, file_id, 7, 100, plaintext);
};

void count_chunk_bytes(benchmark::State& state) {
    // Both factors are widened before the product: at 1 MiB a chunk, 2048 iterations already make
    // 2^31 bytes, too many for a 32-bit int.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(CHUNK_SIZE));
}

// Times `step` on one fixture; `step` keeps its result alive with benchmark::DoNotOptimize.
template <typename Step>
void time_chunk_step(benchmark::State& state, Step step) {
    const ChunkFixture f;
    for (auto _ : state) {
        step(f);
    }
    count_chunk_bytes(state);
}

void BM_EncryptChunk(benchmark::State& state) {
    time_chunk_step(state, [](const ChunkFixture& f) {
        Bytes sealed = encrypt_chunk(f.file_key, f.session_id, f.file_id, 7, 100, f.plaintext);
        benchmark::DoNotOptimize(sealed.data());
    });
}

void BM_EncryptChunkInto(benchmark::State& state) {
    // Lives across the iterations, so every call writes to the same object, while BM_EncryptChunk
    // gets a new one each time.
    Bytes sealed;
    time_chunk_step(state, [&sealed](const ChunkFixture& f) {
        encrypt_chunk_into(f.file_key, f.session_id, f.file_id, 7, 100, f.plaintext, sealed);
        benchmark::DoNotOptimize(sealed.data());
    });
}

void BM_DecryptChunk(benchmark::State& state) {
    time_chunk_step(state, [](const ChunkFixture& f) {
        Bytes plaintext = decrypt_chunk(f.file_key, f.session_id, f.file_id, 7, 100, f.sealed);
        benchmark::DoNotOptimize(plaintext.data());
    });
}

void BM_DecryptChunkInto(benchmark::State& state) {
    Bytes plaintext;
    time_chunk_step(state, [&plaintext](const ChunkFixture& f) {
        decrypt_chunk_into(f.file_key, f.session_id, f.file_id, 7, 100, f.sealed, plaintext);
        benchmark::DoNotOptimize(plaintext.data());
    });
}

void BM_Sha256(benchmark::State& state) {
    const Bytes data = random_bytes(CHUNK_SIZE);
    for (auto _ : state) {
        Bytes digest = sha256(data);
        benchmark::DoNotOptimize(digest.data());
    }
    count_chunk_bytes(state);
}

BENCHMARK(BM_EncryptChunk);
BENCHMARK(BM_EncryptChunkInto);
BENCHMARK(BM_DecryptChunk);
BENCHMARK(BM_DecryptChunkInto);
BENCHMARK(BM_Sha256);

}  // namespace
}  // namespace velorin

BENCHMARK_MAIN();
