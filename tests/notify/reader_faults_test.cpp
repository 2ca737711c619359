// The reader when one of its own platform calls fails once: it keeps one read at a time and
// loses no message it was not made to lose. The reader is the first thread the library starts
// (ordinal 1); faults count from the moment they are armed.
#include "notify/notify_test.h"

namespace {

class ReaderFaultsTest : public NotifyTest {
protected:
    void SetUp() override {
        NotifyTest::SetUp();
        handle = OpenHandle();
        ASSERT_EQ(Register(handle, sink), 0u);
        ASSERT_TRUE(ReaderIdle());
    }

    void* handle = nullptr;
    Sink& sink = NewSink(1);
};

TEST_F(ReaderFaultsTest, AFailedResetOfTheReadEventLeadsToNoSecondRead) {
    // The next reset begins the pass after the first message: its read's event is still set
    // from that message's read.
    sim::FailCallOnThread("ResetEvent", 1, 1, ERROR_ACCESS_DENIED);
    driver->QueueMessage(TaggedMessage(0, 1));
    ASSERT_TRUE(journal.WaitForCount(1));
    ASSERT_TRUE(ReaderIdle());
    driver->QueueMessage(TaggedMessage(0, 2));
    EXPECT_TRUE(journal.WaitForCount(2));
    EXPECT_EQ(driver->MostPendingReads(), 1u);
}

}  // namespace
