// The fast searches of readfix against the plain definition: try every
// position in order, compare while the data last, first match or first
// candidate cut off by the end wins.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "read_routine.h"

namespace {

search_result reference_search(const std::vector<std::uint8_t>& data)
{
    for (std::size_t p = 0; p < data.size(); ++p) {
        std::size_t k = 0;
        while (k < ROUTINE_SIZE && p + k < data.size() &&
               (ROUTINE_MASK[k] == 0 || data[p + k] == ROUTINE_PATTERN[k]))
            ++k;
        if (k == ROUTINE_SIZE)
            return {search_outcome::match, p};
        if (p + k == data.size())
            return {search_outcome::cut_off, p};
    }
    return {search_outcome::none, 0};
}

// Data rich in the routine's first byte, with whole, broken and cut-off
// copies of the routine planted at random places.
std::vector<std::uint8_t> planted_data(std::mt19937& random, std::size_t size)
{
    std::vector<std::uint8_t> data(size);
    for (auto& byte : data)
        byte = random() % 4 == 0 ? ROUTINE_PATTERN[0] : static_cast<std::uint8_t>(random());
    const int plants = static_cast<int>(random() % 4);
    for (int i = 0; i < plants && size > 0; ++i) {
        const std::size_t at = random() % size;
        const std::size_t length = 1 + random() % ROUTINE_SIZE;
        for (std::size_t k = 0; k < length && at + k < size; ++k)
            data[at + k] = ROUTINE_MASK[k] ? ROUTINE_PATTERN[k] : static_cast<std::uint8_t>(random());
        if (random() % 3 == 0)
            data[at + random() % length % (size - at)] ^= 0x10;
    }
    return data;
}

}  // namespace

TEST(read_routine_search, fast_searches_agree_with_the_definition)
{
    std::mt19937 random(12345);
    const std::size_t sizes[] = {0, 1, 2, 75, 76, 77, 127, 128, 129, 203, 204, 205, 300, 1000, 16460};
    for (int round = 0; round < 300; ++round) {
        for (std::size_t size : sizes) {
            const std::vector<std::uint8_t> data = planted_data(random, size);
            const search_result expected = reference_search(data);
            const search_result fast = search_routine(data);
            const search_result portable = search_routine_portable(data);
            ASSERT_EQ(fast.outcome, expected.outcome) << "size " << size << " round " << round;
            ASSERT_EQ(fast.position, expected.position) << "size " << size << " round " << round;
            ASSERT_EQ(portable.outcome, expected.outcome) << "size " << size << " round " << round;
            ASSERT_EQ(portable.position, expected.position) << "size " << size << " round " << round;
        }
    }
}
