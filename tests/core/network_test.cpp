// The median's sorting networks and order keys, once per vector path this
// CPU has (the others skip and say so): every 0-1 input of up to 16 wires
// (a network that sorts those sorts everything), random keys with ties
// and missing samples against std::sort, the network pruned to the middle
// wires, and the keys (and copied samples) of special bit patterns.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch.h"
#include "network.h"

namespace {

using ic_core::Comparator;
using ic_core::kLanes;
using ic_core::kNoKey;

// Builds the full network for n wires. The generator writes through a raw pointer, so the vector
// is first sized to the bound and then cut to the count it returns; leftover default comparators
// would otherwise be run as part of the network.
std::vector<Comparator> network(int n)
{
    std::vector<Comparator> net(ic_core::sorting_network_bound(n));
    net.resize(static_cast<std::size_t>(ic_core::sorting_network(n, net.data())));
    return net;
}

// The parameter is a vector level, handed on to sort_lanes and keys_of_rows, so each test body
// runs once per level.
class Network : public ::testing::TestWithParam<int> {
  protected:
    // Skipping here keeps the test body from executing instructions the CPU does not have.
    void SetUp() override
    {
        if (ic::cpu_vector_level() < GetParam())
            GTEST_SKIP() << "this CPU lacks the vector path of level " << GetParam();
    }
    // Sorts in place, each lane on its own. The key of wire w in lane l sits at w * kLanes + l,
    // the layout used by all the tests here.
    void sort(const std::vector<Comparator> &net, std::vector<std::uint32_t> &keys) const
    {
        ic_core::sort_lanes(GetParam(), net.data(), static_cast<int>(net.size()), keys.data());
    }
};

TEST_P(Network, SortsEveryZeroOneInput)
{
    for (int n = 1; n <= 16; ++n) {
        const std::vector<Comparator> net = network(n);
        std::vector<std::uint32_t> keys(static_cast<std::size_t>(n * kLanes));
        // Each lane takes one input, numbered first + l, and wire w gets bit w of that number, so
        // one call checks kLanes inputs.
        for (std::uint32_t first = 0; first < (1u << n); first += kLanes) {
            for (int l = 0; l < kLanes; ++l)
                for (int w = 0; w < n; ++w)
                    keys[static_cast<std::size_t>(w * kLanes + l)] = ((first + l) >> w) & 1u;
            sort(net, keys);
            // When 2^n is less than kLanes, the lanes past the last input carry numbers with bits
            // above wire n - 1. Those bits never reach a wire but would be counted in `ones`, so
            // these lanes are not checked.
            for (int l = 0; l < kLanes && first + l < (1u << n); ++l) {
                const int ones = __builtin_popcount(first + l);
                // Ascending order puts the ones on the highest wires: for n = 4 and input 5
                // (binary 0101), ones is 2, so wires 0 and 1 must hold 0 and wires 2 and 3 must
                // hold 1.
                for (int w = 0; w < n; ++w)
                    ASSERT_EQ(w >= n - ones ? 1u : 0u,
                              keys[static_cast<std::size_t>(w * kLanes + l)])
                        << n << " wires, input " << (first + l) << ", wire " << w;
            }
        }
    }
}

TEST_P(Network, SortsRandomKeysAsStdSort)
{
    std::mt19937 rng(3);
    for (int n : {17, 24, 31, 40, 63, 64, 65, 100, 256}) {
        const std::vector<Comparator> net = network(n);
        for (int round = 0; round < 20; ++round) {
            // Few distinct keys in some rounds (ties), the extremes, and a
            // lane's missing samples as kNoKey.
            const std::uint32_t span = round % 2 ? 5u : 0xffffffffu;
            std::vector<std::uint32_t> keys(static_cast<std::size_t>(n * kLanes));
            // Rounds 4, 9, 14 and 19 mix only 0 and kNoKey; the other odd rounds draw from 0 to 4,
            // and the other even ones from nearly the whole 32-bit range.
            for (std::uint32_t &k : keys)
                k = round % 5 == 4 ? (rng() % 2 ? 0u : kNoKey) : rng() % span;
            // The expected order is taken lane by lane before the call, since sort overwrites
            // keys.
            std::vector<std::vector<std::uint32_t>> want(kLanes);
            for (int l = 0; l < kLanes; ++l) {
                for (int w = 0; w < n; ++w)
                    want[static_cast<std::size_t>(l)].push_back(
                        keys[static_cast<std::size_t>(w * kLanes + l)]);
                std::sort(want[static_cast<std::size_t>(l)].begin(),
                          want[static_cast<std::size_t>(l)].end());
            }
            sort(net, keys);
            for (int l = 0; l < kLanes; ++l)
                for (int w = 0; w < n; ++w)
                    ASSERT_EQ(want[static_cast<std::size_t>(l)][static_cast<std::size_t>(w)],
                              keys[static_cast<std::size_t>(w * kLanes + l)])
                        << n << " wires, round " << round << ", lane " << l << ", wire " << w;
        }
    }
}

TEST_P(Network, PrunedToTheMiddleKeepsTheMiddle)
{
    std::mt19937 rng(5);
    // Every size from 1 to 20, then steps of 11 from 31 up to 130.
    for (int n = 1; n <= 130; n += n < 20 ? 1 : 11) {
        std::vector<Comparator> net = network(n);
        const std::size_t full = net.size();
        std::vector<std::uint8_t> live(static_cast<std::size_t>(n));
        // The wires the median needs: for n = 9 both are wire 4, for n = 10 they are wires 4 and
        // 5.
        const int a = (n - 1) / 2, b = n / 2;
        // Pruned in place, the same array being input and output; the returned count is the new
        // length.
        net.resize(static_cast<std::size_t>(ic_core::prune_network(
            net.data(), static_cast<int>(net.size()), n, a, b, net.data(), live.data())));
        // Very small networks may have nothing to drop: with two wires the single comparator feeds
        // both middle wires.
        if (n >= 8)
            EXPECT_LT(net.size(), full) << n << " wires: nothing pruned";
        std::vector<std::uint32_t> keys(static_cast<std::size_t>(n * kLanes));
        for (std::uint32_t &k : keys)
            k = rng() % 50;
        // The reference is the full network on the same keys. Only wires a and b are compared,
        // because pruning leaves the others in no promised order.
        std::vector<std::uint32_t> want(keys);
        sort(network(n), want);
        sort(net, keys);
        for (int l = 0; l < kLanes; ++l) {
            ASSERT_EQ(want[static_cast<std::size_t>(a * kLanes + l)],
                      keys[static_cast<std::size_t>(a * kLanes + l)])
                << n;
            ASSERT_EQ(want[static_cast<std::size_t>(b * kLanes + l)],
                      keys[static_cast<std::size_t>(b * kLanes + l)])
                << n;
        }
    }
}

TEST_P(Network, KeysFollowTheOrderOfValues)
{
    // Ascending by value; NaNs (quiet, signalling, either sign) have none.
    const std::uint32_t ordered[] = {0xff800000u, 0xff7fffffu, 0xbf800000u, 0x807fffffu,
                                     0x80000001u, 0x00000000u, 0x00000001u, 0x007fffffu,
                                     0x3f800000u, 0x7f7fffffu, 0x7f800000u};
    const std::uint32_t nans[] = {0x7fc00000u, 0xffc01234u, 0x7f800001u, 0xffa00005u};
    // Strict order between neighbours is enough, as it carries over to every pair.
    for (std::size_t i = 0; i + 1 < sizeof ordered / sizeof *ordered; ++i)
        EXPECT_LT(ic_core::order_key(ordered[i]), ic_core::order_key(ordered[i + 1])) << i;
    // -0 is left out of `ordered` because it shares its key with +0, so its bits cannot come back
    // from the key.
    for (std::uint32_t b : ordered)
        EXPECT_EQ(b, ic_core::bits_of_key(ic_core::order_key(b)));
    EXPECT_EQ(ic_core::kZeroKey, ic_core::order_key(0x80000000u)); // -0 is +0
    EXPECT_EQ(ic_core::kZeroKey, ic_core::order_key(0u));

    // keys_of_rows: 3 frames of a full set of lanes and of a partial one.
    const int nframes = 3;
    const std::ptrdiff_t plane = 40;
    std::vector<std::uint32_t> bits(static_cast<std::size_t>(nframes * plane));
    for (std::size_t i = 0; i < bits.size(); ++i)
        bits[i] = i % 7 == 0 ? nans[i % 4] : i % 7 == 1 ? 0x80000000u : ordered[i % 11];
    std::vector<float> in(bits.size());
    // Copying bytes keeps the NaN payloads and signalling bits exact.
    std::memcpy(in.data(), bits.data(), bits.size() * sizeof(float));
    for (int lanes : {kLanes, 5}) {
        std::vector<std::uint32_t> keys(static_cast<std::size_t>(nframes * kLanes), 1);
        std::vector<float> raw(keys.size());
        int count[kLanes];
        // Starts three samples into each row, so the frames' samples for lane l lie at f * plane +
        // 3 + l.
        ic_core::keys_of_rows(GetParam(), nframes, plane, in.data() + 3, lanes, keys.data(), count,
                              raw.data());
        for (int l = 0; l < kLanes; ++l) {
            int valid = 0;
            for (int f = 0; f < nframes; ++f) {
                const std::uint32_t b = bits[static_cast<std::size_t>(f * plane + 3 + l)];
                const bool nan = (b & 0x7fffffffu) > 0x7f800000u;
                // Lanes past `lanes` must get kNoKey even though the input holds readable samples
                // there.
                const std::uint32_t want = l >= lanes || nan ? kNoKey : ic_core::order_key(b);
                EXPECT_EQ(want, keys[static_cast<std::size_t>(f * kLanes + l)])
                    << lanes << " lanes, lane " << l << ", frame " << f;
                std::uint32_t copied;
                // Compared as bits, since a NaN never equals itself and -0 equals +0; the copy
                // must keep the sign that the key drops.
                std::memcpy(&copied, &raw[static_cast<std::size_t>(f * kLanes + l)], sizeof copied);
                if (l < lanes)
                    EXPECT_EQ(b, copied) << "the sample's bits, lane " << l << ", frame " << f;
                else
                    EXPECT_GT(copied & 0x7fffffffu, 0x7f800000u) << "a lane past `lanes` is NaN";
                valid += l < lanes && !nan;
            }
            // The count is checked for all kLanes lanes, so those past `lanes` must report 0.
            EXPECT_EQ(valid, count[l]) << lanes << " lanes, lane " << l;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Network, ::testing::Values(0, 1, 2), [](const ::testing::TestParamInfo<int> &i) {
        return std::string(i.param == 0 ? "Plain" : i.param == 1 ? "Avx2" : "Avx512");
    });

} // namespace
