// The phone connector's two heavy paths on big inputs: reading a long-poll answer full of
// messages (against nlohmann's parser on the same bytes) and the CDN cipher on a large medium
// (against OpenSSL's own ECB with padding into a fresh buffer). Both should stay within a small factor of their
// baseline: the reader is linear and the cipher adds only the padding step.
#include <openssl/evp.h>

#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_args.hpp"
#include "mervo/platform/weixin/cdn.hpp"
#include "mervo/platform/weixin/records.hpp"

namespace {

std::string updates_answer(int messages) {
  nlohmann::json msgs = nlohmann::json::array();
  for (int i = 0; i < messages; ++i) {
    msgs.push_back({{"seq", i},
                    {"message_id", 1000 + i},
                    {"from_user_id", "owner@im.wechat"},
                    {"create_time_ms", 1718000000000 + i},
                    {"message_type", 1},
                    {"context_token", "token-" + std::to_string(i)},
                    {"item_list",
                     {{{"type", 1}, {"text_item", {{"text", "message text number " + std::to_string(i) + " 你好"}}}},
                      {{"type", 2},
                       {"image_item",
                        {{"aeskey", "00112233445566778899aabbccddeeff"}, {"media", {{"encrypt_query_param", "param"}}}}}}}}});
  }
  return nlohmann::json{{"ret", 0}, {"msgs", msgs}, {"get_updates_buf", "cursor"}}.dump();
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string body = updates_answer(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

void BM_ReadUpdates(benchmark::State& state) {
  const std::string body = updates_answer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    kivo::phone::weixin::getUpdatesResp r;
    if (!kivo::phone::json::parse_into(body, r)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

const std::string kKey = "0123456789abcdef";

void BM_OpensslEcb(benchmark::State& state) {
  const std::string plain(static_cast<size_t>(state.range(0)), 'm');
  for (auto _ : state) {
    // A fresh output each time, as any encryption that hands back a new buffer needs.
    std::string out(plain.size() + 16, '\0');
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(kKey.data()), nullptr);
    int len = 0, tail = 0;
    EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &len,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + len, &tail);
    EVP_CIPHER_CTX_free(c);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_EncryptMedium(benchmark::State& state) {
  const std::string plain(static_cast<size_t>(state.range(0)), 'm');
  for (auto _ : state) benchmark::DoNotOptimize(kivo::phone::weixin::encryptAESECB(plain, kKey));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = kivo::bench::parse_bench_args(argc, argv);
  const bool smoke = parsed.smoke;
  std::vector<char*>& args = parsed.rest;
  const int64_t messages = smoke ? 200 : 20000;
  const int64_t medium = smoke ? 1 << 20 : 50 << 20;
  benchmark::RegisterBenchmark("updates_nlohmann_parse", BM_NlohmannParse)->Arg(messages)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("updates_read_and_decode", BM_ReadUpdates)->Arg(messages)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("cdn_openssl_ecb", BM_OpensslEcb)->Arg(medium)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("cdn_encrypt_medium", BM_EncryptMedium)->Arg(medium)->Unit(benchmark::kMillisecond);
  if (smoke) args.push_back(const_cast<char*>("--benchmark_min_time=0.01"));
  int bargc = static_cast<int>(args.size());
  benchmark::Initialize(&bargc, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
