// Sharing a strip's pictures out among workers: each picture is taken once,
// each worker goes through its own run in increasing order, and a worker
// that has finished takes from the run with the most left.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tools/picture_queue.h"

namespace {

// Workers taking in turn; those listed as absent never take. Returns the
// pictures each worker took, in the order it took them.
std::vector<std::vector<int>> TakeInTurn(int count, int workers, const std::vector<int> &absent) {
    PictureQueue queue(count, workers);
    std::vector<std::vector<int>> taken(static_cast<size_t>(workers));
    bool any = true;
    while (any) {
        any = false;
        for (int w = 0; w < workers; ++w) {
            if (std::find(absent.begin(), absent.end(), w) != absent.end()) {
                continue;
            }
            const int i = queue.Take(w);
            if (i >= 0) {
                taken[static_cast<size_t>(w)].push_back(i);
                any = true;
            }
        }
    }
    return taken;
}

TEST(PictureQueue, EveryPictureIsTakenOnce) {
    struct Case {
        int count, workers;
        std::vector<int> absent;
    };
    const Case cases[] = {
        {10, 1, {}}, {10, 2, {}}, {10, 10, {}}, {10, 3, {}}, {7, 4, {}},
        {1, 1, {}},  {10, 4, {2}}, {10, 4, {1, 3}}, {100, 16, {0, 15}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.count << " pictures, " << c.workers << " workers");
        const std::vector<std::vector<int>> taken = TakeInTurn(c.count, c.workers, c.absent);
        std::vector<int> all;
        for (const std::vector<int> &mine : taken) {
            all.insert(all.end(), mine.begin(), mine.end());
        }
        std::sort(all.begin(), all.end());
        std::vector<int> expected(static_cast<size_t>(c.count));
        for (int i = 0; i < c.count; ++i) {
            expected[static_cast<size_t>(i)] = i;
        }
        EXPECT_EQ(all, expected);
    }
}

TEST(PictureQueue, WorkersGoThroughTheirRunsInOrderThenTakeFromTheLongestRest) {
    // Two workers, runs 0-4 and 5-9; the second never comes: the first goes
    // through its own run, then takes the other's from its end.
    EXPECT_EQ(TakeInTurn(10, 2, {1})[0], (std::vector<int>{0, 1, 2, 3, 4, 9, 8, 7, 6, 5}));
    // Three workers, runs 0-2, 3-5, 6-9, taking in turn: the first two finish
    // their runs while the third still has picture 9 left.
    const std::vector<std::vector<int>> taken = TakeInTurn(10, 3, {});
    EXPECT_EQ(taken[0], (std::vector<int>{0, 1, 2, 9}));
    EXPECT_EQ(taken[1], (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(taken[2], (std::vector<int>{6, 7, 8}));
    // A worker number beyond the queue's only takes from the others' runs
    // (0-1 and 2-3: the end of the first of the longest).
    PictureQueue queue(4, 2);
    EXPECT_EQ(queue.Take(5), 1);
    EXPECT_EQ(queue.Take(0), 0);
    EXPECT_EQ(queue.Take(0), 3);
}

}  // namespace
