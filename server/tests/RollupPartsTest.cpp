// The roll-ups' parts without a database: sets of machines in their stored form, the
// histogram of session lengths, the facet values of a machine's facts.
#include "rollup/Facets.h"
#include "rollup/MachineSet.h"
#include "rollup/SessionLengths.h"

#include <gtest/gtest.h>

namespace {

TEST(MachineSets, StoredFormRoundTripsAndDamageIsRefused)
{
    MachineSet day;
    // A run (the machines of a day of launch) and scattered numbers across containers.
    for (std::uint32_t m = 1; m <= 5000; ++m) day.Add(m);
    for (const std::uint32_t m : {70000u, 140001u, 4000000000u}) day.Add(m);
    day.Remove(17);
    const MachineSet back = MachineSet::FromBytes(day.Bytes());
    EXPECT_EQ(back.Members(), day.Members());
    EXPECT_EQ(back.Count(), 5002u);
    // The run is stored as a run: a few bytes, not a bit per machine.
    EXPECT_LT(day.Bytes().size(), 100u);
    EXPECT_EQ(MachineSet::FromBytes("").Count(), 0u);

    const std::string bytes = day.Bytes();
    EXPECT_THROW(MachineSet::FromBytes(bytes.substr(0, bytes.size() - 1)), std::runtime_error);
    EXPECT_THROW(MachineSet::FromBytes("not a set"), std::runtime_error);
}

TEST(MachineSets, UnionAndSharedCount)
{
    MachineSet a, b, c;
    for (const std::uint32_t m : {1u, 2u, 3u}) a.Add(m);
    for (const std::uint32_t m : {3u, 4u}) b.Add(m);
    for (const std::uint32_t m : {4u, 100000u}) c.Add(m);
    const MachineSet all = MachineSet::Union(std::vector<MachineSet>{a, b, c});
    EXPECT_EQ(all.Members(), (std::vector<std::uint32_t>{1, 2, 3, 4, 100000}));
    EXPECT_EQ(all.CountShared(b), 2u);
    EXPECT_EQ(a.CountShared(c), 0u);
    EXPECT_EQ(MachineSet::Union({}).Count(), 0u);
}

TEST(SessionLengths, MedianAndBucketsFromTheStoredForm)
{
    const struct {
        std::vector<std::pair<std::int64_t, std::int64_t>> added;  // seconds, count
        std::optional<double> median;
    } cases[] = {
        {{}, std::nullopt},
        {{{600, 1}}, 600},
        {{{0, 2}, {1199, 1}, {3000, 1}}, 599.5},  // between the middle two
        {{{5, 1}, {7, 1}, {9, 1}}, 7},
        // A session that grew leaves its old length: 60 s is gone, 7200 s is there.
        {{{60, 1}, {300, 1}, {60, -1}, {7200, 1}}, 3750},
        {{{1, 1}, {100000, 3}}, 100000},
    };
    for (const auto& c : cases) {
        SessionLengths lengths;
        for (const auto& [seconds, count] : c.added) lengths.Add(seconds, count);
        // Stored and read back in two halves, then merged: the same as one.
        const SessionLengths back = SessionLengths::FromBytes(lengths.Bytes());
        SessionLengths merged = SessionLengths::FromBytes(SessionLengths().Bytes());
        merged.Merge(back);
        EXPECT_EQ(merged.MedianSeconds(), c.median) << c.added.size();
    }
    SessionLengths lengths;
    for (const std::int64_t seconds : {0, 299, 300, 899, 14399, 14400, 90000}) lengths.Add(seconds);
    EXPECT_EQ(lengths.Between(0, 300), 2);
    EXPECT_EQ(lengths.Between(300, 900), 2);
    EXPECT_EQ(lengths.Between(7200, 14400), 1);
    EXPECT_EQ(lengths.Between(14400, -1), 2);
    EXPECT_EQ(lengths.Sessions(), 7);
    EXPECT_THROW(SessionLengths::FromBytes("\xff\xff"), std::runtime_error);
}

TEST(Facets, ValuesOfAMachinesFacts)
{
    MachineFacts facts;
    facts.osName = "Windows 10";
    facts.osBits = 64;
    facts.processor = ProcessorModel("  Intel(R) Core(TM) i5-2400 CPU @ 3.10GHz ");
    facts.processorMaker = ProcessorMaker("Intel(R) Core(TM) i5-2400 CPU @ 3.10GHz");
    facts.memoryBytes = 8589934592;  // 8 GiB exactly: the upper bound is included
    facts.screenWidth = 1920;
    facts.screenHeight = 1080;
    facts.windowed = 1;
    facts.locale = LocaleName("German_Germany.1252");
    facts.language = "es";
    const auto values = FacetValues(facts);
    const std::array<std::string, kFacets.size()> expected = {
        "Windows 10", "64-bit",    "Intel",    "Intel Core i5-2400 CPU @ 3.10GHz",
        "4 to 8 GiB", "1920x1080", "windowed", std::string("German_Germany") + kFacetPartSeparator + "es"};
    EXPECT_EQ(values, expected);

    // Facts never told are '' (shown as unknown); a newer report's facts win where it has them.
    MachineFacts unknown;
    EXPECT_EQ(FacetValues(unknown)[4], "");
    EXPECT_EQ(FacetValues(unknown)[7], std::string(1, kFacetPartSeparator));
    MachineFacts newer;
    newer.osName = "Windows 11";
    facts.TakeNewer(newer);
    EXPECT_EQ(facts.osName, "Windows 11");
    EXPECT_EQ(facts.osBits, 64);

    for (const auto& [brand, maker] : std::vector<std::pair<std::string, std::string>>{
             {"AMD Ryzen 5 3600 6-Core Processor", "AMD"},
             {"Snapdragon(R) X Elite - X1E78100 - Qualcomm(R) Oryon(TM) CPU", "Qualcomm"},
             {"VIA Nano X2", "VIA / Zhaoxin"},
             {"Apple M2", "other"}}) {
        EXPECT_EQ(ProcessorMaker(brand), maker) << brand;
    }
    EXPECT_EQ(ProcessorMaker(""), std::nullopt);
    EXPECT_EQ(ProcessorModel("(R)(TM)"), std::nullopt);
}

}  // namespace
