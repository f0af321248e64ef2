/*
 * Tests the reboot command against a fake client and recorded seams: the success report must go
 * out before the sync and the reboot, a failed report must stop both and leave nothing queued, and
 * the reboot seam must receive a fixed command value.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "commands/command_table.h"
#include "core/exceptions.h"
#include "platform/pending_reports.h"
#include "unit/fake_client.h"
#include "unit/recorded_seams.h"

using ::testing::ElementsAre;

TEST(Reboot, ReportsFirstThenSyncsThenReboots) {
    RecordedSeams seams;
    FakeClient client;
    Aggregator device;
    device.uuid = "u";
    device.token = "t";
    // Client requests land in the same event list as sync and reboot, so ElementsAre checks their
    // relative order.
    client.onRequest = [&](const std::string& path) { seams.events.push_back("GET " + path); };
    client.reply("\"ok\"");
    std::unique_ptr<Response>(declareReboot(&device, &client))->execute();
    EXPECT_THAT(seams.events,
                ElementsAre("GET commandcompleted?deviceuuid=u&token=t&command=reboot&issuccess=true&errormessage=",
                            "sync", "reboot"));
}

// ... and its report is not kept for later: it would announce a restart that
// did not come.
TEST(Reboot, FailedReportLeavesTheRouterRunning) {
    RecordedSeams seams;
    FakeClient client;
    Aggregator device;
    PendingReports pending;
    client.fail("Couldn't connect to server");
    const std::unique_ptr<Response> reboot(declareReboot(&device, &client));
    // Attached so the test can show that the failed report was not queued for a later retry.
    reboot->pendingReports = &pending;
    EXPECT_THROW(reboot->execute(), MyExceptionTCP);
    EXPECT_TRUE(seams.events.empty());
    EXPECT_TRUE(pending.empty());
}

TEST(Reboot, RestartCommandIsAutoboot) {
    RecordedSeams recorded;
    int command = 0;
    // The replaced hook captures the argument so the test can compare it with the expected
    // constant.
    seams().reboot = [&](int c) {
        command = c;
        return -1;  // refused: execute() still ends normally
    };
    FakeClient client;
    Aggregator device;
    client.reply("\"ok\"");
    std::unique_ptr<Response>(declareReboot(&device, &client))->execute();
    EXPECT_EQ(command, 0x01234567);
}
