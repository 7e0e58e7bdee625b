// The install-code checks a zts run makes before the radio is touched, on the largest list a run
// takes (65,535 devices), against the floor of copying that list; and reading it from an auth
// file against reading the same bytes whole.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "velm_auth_file.hpp"
#include "velm_install_code.hpp"

namespace {

using namespace Velmora::DARAdedirorereVeva::Zigbee::InstallCode;

std::string Hex(std::uint64_t value, int digits) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4) {
        text[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
    }
    return text;
}

// Distinct devices with valid CRCs; sameMac gives all of them one EUI-64 (the worst case of a
// pairwise repeat search).
std::vector<DeviceEntry> Devices(bool sameMac) {
    std::vector<DeviceEntry> devices;
    devices.reserve(kMaxDevices);
    for (std::size_t i = 0; i < kMaxDevices; ++i) {
        std::string key = Hex(i * 0x9E3779B97F4A7C15ull, 16) + Hex(i, 16);
        std::uint8_t bytes[16];
        for (int b = 0; b < 16; ++b) {
            bytes[b] = static_cast<std::uint8_t>(std::stoul(key.substr(2 * b, 2), nullptr, 16));
        }
        devices.push_back({sameMac ? "0011223344556677" : Hex(i, 16),
                           key + CrcText(Crc16X25(bytes, 16)), "command line"});
    }
    return devices;
}

void BM_CopyDeviceList(benchmark::State& state) {
    const std::vector<DeviceEntry> devices = Devices(false);
    for (auto _ : state) {
        std::vector<DeviceEntry> copy = devices;
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_CopyDeviceList)->Unit(benchmark::kMillisecond);

void BM_CheckDevices(benchmark::State& state) {
    const std::vector<DeviceEntry> devices = Devices(state.range(0) != 0);
    for (auto _ : state) {
        const CheckReport report = CheckDevices(devices, false);
        if (report.failed != 0) {
            state.SkipWithError("a device failed");
        }
        benchmark::DoNotOptimize(report.devices.data());
    }
}
BENCHMARK(BM_CheckDevices)->Arg(0)->Arg(1)->ArgName("sameMac")->Unit(benchmark::kMillisecond);

std::string AuthFileText() {
    std::string text;
    for (const DeviceEntry& device : Devices(false)) {
        text += device.mac + ":" + device.code + "\n";
    }
    return text;
}

void BM_ReadBytesWhole(benchmark::State& state) {
    const std::string text = AuthFileText();
    for (auto _ : state) {
        std::istringstream in(text);
        std::ostringstream all;
        all << in.rdbuf();
        benchmark::DoNotOptimize(all.str().data());
    }
}
BENCHMARK(BM_ReadBytesWhole)->Unit(benchmark::kMillisecond);

void BM_ReadAuthFile(benchmark::State& state) {
    const std::string text = AuthFileText();
    for (auto _ : state) {
        std::istringstream in(text);
        const AuthFile file = ReadAuthFile("-", in);
        if (file.pairs.size() != kMaxDevices) {
            state.SkipWithError("devices lost");
        }
        benchmark::DoNotOptimize(file.pairs.data());
    }
}
BENCHMARK(BM_ReadAuthFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
