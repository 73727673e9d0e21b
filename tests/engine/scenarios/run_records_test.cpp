// The records of a run: an event's record as the checkpoint and the metadata hold it.
#include "quorrin/engine/scenarios/scenario_runner.h"

#include "support/scenario_bench.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

using namespace quorrin;
using namespace quorrin::test;
using namespace Qt::StringLiterals;

// Event records read back as written (what a later run continuing a checkpoint starts from); a
// mistyped field keeps its default.
TEST(ScenarioRunRecords, EventRecordsReadBackAsWritten)
{
    ScenarioEventResult record;
    record.event_id = u"event_1"_s;
    record.output_files = {u"a.mp4"_s, u"b.png"_s};
    record.primary_video_path = u"a.mp4"_s;
    record.chain_id = u"chain_1"_s;
    record.chain_order = 2;
    record.represented_by_joined_output = true;
    EXPECT_EQ(json_keys(record.to_json()), EVENT_RECORD_KEYS);
    EXPECT_EQ(ScenarioEventResult::from_json(record.to_json()), record);
    EXPECT_EQ(ScenarioEventResult::from_json(ordered_json::parse(R"({"chain_order": "2", "output_files": [1]})")),
              ScenarioEventResult());
}
