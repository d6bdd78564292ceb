// Shared by the address-probe tests of each platform: a table row of addresses with their expected
// answers, and a check that many threads asking at once all get those answers.
#ifndef MEMORY_TESTS_STANDINS_ADDRESSCASES_H
#define MEMORY_TESTS_STANDINS_ADDRESSCASES_H

#include <Plinth/IsValidAddress.h>
#include <Plinth/testing/FoundationTestHooks.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

struct AddressCase {
    std::string name;
    const void* address;
    bool readable; // expected with flag false
    bool writable; // expected with flag true
};

inline constexpr char kReadOnlyText[] = "read-only data";

inline const void* AddressOf(std::uintptr_t value) { return reinterpret_cast<const void*>(value); }

// The rows whose answers are the same on every platform; each platform's table adds its own pages.
inline std::vector<AddressCase> PortableCases(const int& stackValue, const int& heapValue)
{
    return {
        {"null", nullptr, false, false},
        {"first byte above null", AddressOf(1), false, false},
        {"last byte of the first page", AddressOf(4095), false, false},
        {"last byte of the address space", AddressOf(~std::uintptr_t{0}), false, false},
        {"stack", &stackValue, true, true},
        {"heap", &heapValue, true, true},
        {"read-only data", kReadOnlyText, true, false},
    };
}

// Every thread asks about every case `rounds` times; each answer must match and each query count.
// `isMapped`, where given, tells whether anything maps an address: a page that a test has unmapped
// may be mapped meanwhile by anyone else in the process (a sanitizer's runtime maps pages of its
// own for each thread that starts), and the answers about it then follow the new mapping, rightly.
// A case whose address changed so is not held to its answer.
inline void ExpectSameAnswersFromManyThreads(const std::vector<AddressCase>& cases, int threadCount, int rounds,
                                             bool (*isMapped)(const void*) = nullptr)
{
    std::vector<bool> mappedBefore;
    for (const AddressCase& c : cases) {
        mappedBefore.push_back(isMapped != nullptr && isMapped(c.address));
    }
    std::vector<std::atomic<int>> wrong(cases.size());
    const std::uint64_t before = Plinth::testing::AddressQueryCount();
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                for (std::size_t c = 0; c < cases.size(); ++c) {
                    if (Plinth::IsValidAddress(cases[c].address, false) != cases[c].readable) {
                        ++wrong[c];
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (std::size_t c = 0; c < cases.size(); ++c) {
        if (isMapped != nullptr && isMapped(cases[c].address) != mappedBefore[c]) {
            continue;
        }
        EXPECT_EQ(wrong[c].load(), 0) << cases[c].name;
    }
    EXPECT_EQ(Plinth::testing::AddressQueryCount() - before,
              static_cast<std::uint64_t>(threadCount) * static_cast<std::uint64_t>(rounds) * cases.size());
}

#endif
