// Every daemon test process runs the lab tracker on 127.0.0.1:6969, where
// torrents announce: a stop is confirmed by the tracker's answer to
// "stopped", and without one each stop would wait for its forced end.
#include <gtest/gtest.h>
#include <stdio.h>

#include <memory>

#include "tests/support/lab_tracker.h"

namespace {

class TrackerEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        tracker_ = std::make_unique<kest_test::lab_tracker>();
        if (!tracker_->ok())
            fprintf(stderr, "note: no lab tracker on port 6969 (taken?); stops wait for their forced end\n");
    }
    void TearDown() override { tracker_.reset(); }

private:
    std::unique_ptr<kest_test::lab_tracker> tracker_;
};

const ::testing::Environment *const g_tracker_env =
    ::testing::AddGlobalTestEnvironment(new TrackerEnvironment);

}  // namespace
