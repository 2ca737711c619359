// Notifications end to end: registration and the start request, delivery of every class to
// every registered handle, the class-4 queue served after the general one, short messages
// dropped, the read buffer grown on 1784, and the stop request when the threads end.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>

#include "shared_behaviour/behaviour_test.h"

using namespace quarnfd;

namespace {

// Registers one callback, Record, for one or more handles, posts messages through the driver
// control, and checks what comes out against the driver's log and counts. Record runs on a library
// thread and copies each message into the fixture's `deliveries`, where the test thread waits for
// it. Each registration's context is a Subscriber, which tells the handles apart and can hold the
// first callback at `gate`. Tests wait for a pending read or a delivery before they look at the
// log, because the library works on its own threads.
struct Delivery {
    int subscriber;
    // Kept for comparing addresses only; `bytes` is the copy to read once the callback has
    // returned.
    const void* address;
    Bytes bytes;
};

class Deliveries {
public:
    void Add(Delivery delivery) {
        std::lock_guard<std::mutex> guard(lock);
        list.push_back(std::move(delivery));
        changed.notify_all();
    }
    // True as soon as at least `count` deliveries are in, so a test that needs an exact number
    // also checks the snapshot's size.
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(10),
                                [&] { return list.size() >= count; });
    }
    // Returns a copy made under the lock, so a test can walk through it while callbacks go on
    // adding.
    std::vector<Delivery> Snapshot() {
        std::lock_guard<std::mutex> guard(lock);
        return list;
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Delivery> list;
};

// Holds a callback until the test opens it, at most ten seconds so no test can hang on it.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> guard(lock);
        // Nothing closes the gate again, so a callback that reaches Pass after this goes straight
        // through.
        open = true;
        opened.notify_all();
    }
    void Pass() {
        std::unique_lock<std::mutex> guard(lock);
        opened.wait_for(guard, std::chrono::seconds(10), [&] { return open; });
    }

private:
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
};

// A callback's context. Owned by the fixture, so it outlives the library's threads.
struct Subscriber {
    Deliveries* deliveries;
    int id;
    Gate* gate;  // the first delivery waits here when set
};

// Reads the message as far as its header's length says, up to the largest message, as the
// library's header tells hosts they may. Once the delivery is added the test may go on, so the
// callback is done with its subscriber by then.
void WINAPI Record(void* message, void* context) {
    Subscriber* subscriber = static_cast<Subscriber*>(context);
    Gate* const gate = subscriber->gate;
    subscriber->gate = nullptr;
    uint32_t length = 0;
    std::memcpy(&length, message, sizeof length);
    length = std::min<uint32_t>(length, OVIX_MAX_NOTIFICATION_SIZE);
    const BYTE* bytes = static_cast<const BYTE*>(message);
    subscriber->deliveries->Add({subscriber->id, message, Bytes(bytes, bytes + length)});
    if (gate) gate->Pass();
}

class Notifications : public BehaviourTest {
protected:
    // A callback held at the gate is let go before the library stops its threads.
    void TearDown() override {
        // A failed ASSERT can end a test before its own Open, and the callback would then keep the
        // shutdown waiting until the gate's time limit.
        gate.Open();
        BehaviourTest::TearDown();
    }

    Subscriber* NewSubscriber(int id, Gate* heldAt = nullptr) {
        // A deque's push_back leaves existing elements in place, so the pointers already given to
        // the library as contexts stay valid.
        subscribers.push_back({&deliveries, id, heldAt});
        return &subscribers.back();
    }

    DWORD Register(void* on, DWORD mask, Subscriber* subscriber, DWORD* previous = nullptr) {
        // A null subscriber also passes a null callback, the form the tests use with mask 0 to
        // withdraw.
        return OvixRegisterNotification(on, mask, subscriber ? Record : nullptr, subscriber,
                                        previous);
    }
    bool WaitForReadPending() {
        return driver->WaitForCounts([](const DriverCounts& c) { return c.readPending; });
    }
    // Every posted message has been read and queued in the library: a read is pending again
    // only once the one before it has been handled.
    bool WaitUntilAllRead() {
        return driver->WaitForCounts(
            [](const DriverCounts& c) { return c.queuedMessages == 0 && c.readPending; });
    }
    size_t IndexInLog(uint32_t code) {
        const std::vector<LoggedRequest> log = driver->Log();
        for (size_t i = 0; i < log.size(); ++i) {
            if (log[i].code == code) return i;
        }
        // A code that was not logged gives the log's size, which lies behind every real index.
        return log.size();
    }
    size_t LastIndexInLog(uint32_t code) {
        const std::vector<LoggedRequest> log = driver->Log();
        // `i` stays one above the index looked at, so the unsigned count ends at 0 without
        // wrapping.
        for (size_t i = log.size(); i > 0; --i) {
            if (log[i - 1].code == code) return i - 1;
        }
        return log.size();
    }
    std::vector<uint32_t> ReadSizes() {
        return driver->OutputLengthsOf(IOCTL_OVIX_READ_NOTIFICATION);
    }

    Deliveries deliveries;
    Gate gate;
    std::deque<Subscriber> subscribers;
};

TEST_F(Notifications, FirstRegistrationStartsOnceAndKeepsOneReadPending) {
    Subscriber* first = NewSubscriber(1);
    // Not zero beforehand, so the zero expected below must have been written by the call.
    DWORD previous = 0xFFFFFFFF;
    ASSERT_EQ(Register(handle, 1, first, &previous), 0u);
    EXPECT_EQ(previous, 0u);
    ASSERT_TRUE(WaitForReadPending());
    EXPECT_LT(IndexInLog(IOCTL_OVIX_START_NOTIFICATIONS), IndexInLog(IOCTL_OVIX_READ_NOTIFICATION));
    // The wait above guarantees a logged read, so front() has an element.
    EXPECT_EQ(ReadSizes().front(), 2048u);

    // Registering again adds to the mask and replaces the callback's context, and starts nothing.
    Subscriber* second = NewSubscriber(2);
    ASSERT_EQ(Register(handle, 2, second, &previous), 0u);
    // The mask as it was before this call: 1 from the first registration, without the 2 just
    // added.
    EXPECT_EQ(previous, 1u);
    driver->PostNotification(NotificationOf(0, 32, 1));
    ASSERT_TRUE(deliveries.WaitFor(1));
    EXPECT_EQ(deliveries.Snapshot()[0].subscriber, 2);
    EXPECT_EQ(driver->Counts().startRequests, 1u);
    EXPECT_EQ(driver->LogOf(IOCTL_OVIX_START_NOTIFICATIONS).size(), 1u);
}

TEST_F(Notifications, FailedStartRequestIsReturnedAndStartsNothing) {
    DriverAnswer refused;
    refused.status = ERROR_ACCESS_DENIED;
    driver->SetAnswer(IOCTL_OVIX_START_NOTIFICATIONS, refused);
    Subscriber* subscriber = NewSubscriber(1);
    DWORD previous = 0xAAAA;
    EXPECT_EQ(Register(handle, 1, subscriber, &previous), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // A refused registration leaves the caller's variable as it was.
    EXPECT_EQ(previous, 0xAAAAu);
    EXPECT_TRUE(driver->LogOf(IOCTL_OVIX_READ_NOTIFICATION).empty());

    // A default answer is success without a hold, which puts the driver's normal handling back.
    driver->SetAnswer(IOCTL_OVIX_START_NOTIFICATIONS, DriverAnswer());
    ASSERT_EQ(Register(handle, 1, subscriber, &previous), 0u);
    // Zero shows that the refused attempt left no mask behind on the handle.
    EXPECT_EQ(previous, 0u);
    EXPECT_TRUE(WaitForReadPending());
    // The refused request counts as well: one refused and one accepted make 2.
    EXPECT_EQ(driver->Counts().startRequests, 2u);
}

TEST_F(Notifications, EveryRegisteredHandleGetsEveryClassNewestHandleFirst) {
    void* newer = nullptr;
    ASSERT_EQ(OvixOpenHandle(&newer), 0u);
    Subscriber* older = NewSubscriber(1);
    Subscriber* newest = NewSubscriber(2);
    ASSERT_EQ(Register(handle, 1, older), 0u);
    // The two masks share no bit, yet both handles are expected to get all five classes: the mask
    // does not filter by class.
    ASSERT_EQ(Register(newer, 0x80000000, newest), 0u);

    const uint32_t classes[] = {0, 3, 4, 5, 0xFFFFFFFF};
    std::vector<Bytes> posted;
    for (uint32_t i = 0; i < 5; ++i) {
        // Lengths 40 to 44 and fill bytes starting at 0x00, 0x10 and so on to 0x40 make each
        // message distinct.
        posted.push_back(NotificationOf(classes[i], 40 + i, uint8_t(0x10 * i)));
        driver->PostNotification(posted.back());
    }
    ASSERT_TRUE(deliveries.WaitFor(10));
    const std::vector<Delivery> got = deliveries.Snapshot();
    // Five messages for two handles make 10. The exact size also keeps `i + 1` in range in the
    // loop below.
    ASSERT_EQ(got.size(), 10u);
    std::vector<Bytes> received;
    for (size_t i = 0; i < got.size(); i += 2) {
        // One message reaches every handle before the next one is taken.
        EXPECT_EQ(got[i].subscriber, 2);
        EXPECT_EQ(got[i + 1].subscriber, 1);
        // Equal addresses show that both callbacks were given the same buffer, not a copy each.
        EXPECT_EQ(got[i].address, got[i + 1].address);
        EXPECT_EQ(got[i].bytes, got[i + 1].bytes);
        received.push_back(got[i].bytes);
    }
    // The class-4 message may be overtaken by later ones, depending on timing, so the contents are
    // compared without regard to order.
    std::sort(posted.begin(), posted.end());
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, posted);
    EXPECT_EQ(OvixCloseHandle(newer), 0u);
}

TEST_F(Notifications, ClassFourWaitsUntilTheGeneralQueueIsEmpty) {
    Subscriber* subscriber = NewSubscriber(1, &gate);
    ASSERT_EQ(Register(handle, 1, subscriber), 0u);
    driver->PostNotification(NotificationOf(0, 32, 1));
    ASSERT_TRUE(deliveries.WaitFor(1));  // the dispatcher now waits in the callback

    // Class 4 is posted first, so plain posting order would give 33, 34, 35.
    driver->PostNotification(NotificationOf(4, 33, 2));
    driver->PostNotification(NotificationOf(0, 34, 3));
    driver->PostNotification(NotificationOf(5, 35, 4));
    // The reader goes on while the dispatcher is held. Opening the gate before all three are
    // queued could let the class-4 message out while the general queue is still empty.
    ASSERT_TRUE(WaitUntilAllRead());
    gate.Open();
    ASSERT_TRUE(deliveries.WaitFor(4));
    std::vector<size_t> lengths;
    for (const Delivery& delivery : deliveries.Snapshot()) lengths.push_back(delivery.bytes.size());
    // 32 was already in its callback; 34 and 35 then empty the general queue, and 33 comes last.
    EXPECT_EQ(lengths, (std::vector<size_t>{32, 34, 35, 33}));
}

TEST_F(Notifications, MessagesShorterThanTheHeaderAreDropped) {
    Subscriber* subscriber = NewSubscriber(1);
    ASSERT_EQ(Register(handle, 1, subscriber), 0u);
    driver->PostNotification(NotificationOf(0, 20, 1));
    const Bytes whole = NotificationOf(0, 32, 2);
    // Both messages are class 0 and keep their order, so the short one, if it were delivered,
    // would arrive before this one.
    driver->PostNotification(whole);
    ASSERT_TRUE(deliveries.WaitFor(1));
    ASSERT_TRUE(WaitUntilAllRead());
    const std::vector<Delivery> got = deliveries.Snapshot();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, whole);
}

TEST_F(Notifications, ReadBufferGrowsBy2048UntilALargeMessageFitsAndStaysThere) {
    Subscriber* subscriber = NewSubscriber(1);
    ASSERT_EQ(Register(handle, 1, subscriber), 0u);
    ASSERT_TRUE(WaitForReadPending());
    // 5000 bytes fit neither 2048 nor 4096, so the third read, with 6144, is the first to take the
    // message.
    const Bytes large = NotificationOf(7, 5000, 9);
    driver->PostNotification(large);
    ASSERT_TRUE(deliveries.WaitFor(1));
    EXPECT_EQ(deliveries.Snapshot()[0].bytes, large);

    ASSERT_TRUE(WaitForReadPending());
    driver->PostNotification(NotificationOf(0, 64, 1));
    ASSERT_TRUE(deliveries.WaitFor(2));
    // Makes sure the read after the small message is in the log before the sizes are taken.
    ASSERT_TRUE(WaitForReadPending());
    const std::vector<uint32_t> sizes = ReadSizes();
    // Three reads for the large message, one that takes the 64-byte message and one now pending
    // make 5.
    ASSERT_GE(sizes.size(), 5u);
    EXPECT_EQ(std::vector<uint32_t>(sizes.begin(), sizes.begin() + 3),
              (std::vector<uint32_t>{2048, 4096, 6144}));
    for (size_t i = 3; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], 6144u) << "read " << i;
}

// A driver's message whose header says it is longer than what the driver returned: a callback
// that reads as far as the header says stays inside the message, and finds zeros past the
// driver's bytes, which arrive unchanged.
TEST_F(Notifications, MessageReadsToTheLengthItsHeaderStates) {
    struct StatedLength {
        uint32_t returned;
        uint32_t stated;
    };
    const StatedLength cases[] = {{32, 16384}, {100, 4096}, {2100, 2101}};
    Subscriber* subscriber = NewSubscriber(1);
    ASSERT_EQ(Register(handle, 1, subscriber), 0u);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        Bytes sent = NotificationOf(0, cases[i].returned, uint8_t(i + 1));
        const Bytes stated = Le32(cases[i].stated);
        std::copy(stated.begin(), stated.end(), sent.begin());
        driver->PostNotification(sent);
        ASSERT_TRUE(deliveries.WaitFor(i + 1));
        EXPECT_EQ(deliveries.Snapshot()[i].bytes,
                  Join({sent, Zeros(cases[i].stated - cases[i].returned)}));
    }
}

// A driver that fails every read at once: the reader pauses between tries, growing the pause,
// instead of spinning; a few dozen reads a second at most, and it still stops when asked. Waits
// only ever last longer on a loaded machine, so the count is held against the time that passed.
TEST_F(Notifications, ReaderPausesBetweenReadsThatKeepFailing) {
    const uint32_t failures[] = {ERROR_GEN_FAILURE, ERROR_INVALID_USER_BUFFER};
    Subscriber* subscriber = NewSubscriber(1);
    for (uint32_t failure : failures) {
        SCOPED_TRACE(failure);
        DriverAnswer failing;
        failing.status = failure;
        driver->SetAnswer(IOCTL_OVIX_READ_NOTIFICATION, failing);
        const size_t readsBefore = driver->LogOf(IOCTL_OVIX_READ_NOTIFICATION).size();
        const uint32_t stopsBefore = driver->Counts().stopRequests;
        ASSERT_EQ(Register(handle, 1, subscriber), 0u);
        // Past the growth of the buffer and the first, short pauses.
        ASSERT_TRUE(WaitUntil(
            [&] { return driver->LogOf(IOCTL_OVIX_READ_NOTIFICATION).size() >= readsBefore + 12; }));
        const size_t windowStart = driver->LogOf(IOCTL_OVIX_READ_NOTIFICATION).size();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const size_t reads = driver->LogOf(IOCTL_OVIX_READ_NOTIFICATION).size() - windowStart;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LE(reads, 2 + 40 * seconds) << reads << " reads in " << seconds << " s";
        ASSERT_EQ(Register(handle, 0, nullptr), 0u);
        EXPECT_EQ(driver->Counts().stopRequests, stopsBefore + 1);
    }
    driver->SetAnswer(IOCTL_OVIX_READ_NOTIFICATION, DriverAnswer{});
}

TEST_F(Notifications, WithdrawingTheLastRegistrationCancelsTheReadAndSendsStopOnce) {
    Subscriber* subscriber = NewSubscriber(1);
    ASSERT_EQ(Register(handle, 1, subscriber), 0u);
    ASSERT_TRUE(WaitForReadPending());
    DWORD previous = 0;
    ASSERT_EQ(Register(handle, 0, nullptr, &previous), 0u);
    EXPECT_EQ(previous, 1u);
    // Checked without polling: the stop request must have been made by the time the withdrawal
    // returns.
    EXPECT_EQ(driver->Counts().stopRequests, 1u);
    // Polled, so the test does not depend on when the driver counts the cancelled read.
    EXPECT_TRUE(driver->WaitForCounts(
        [](const DriverCounts& c) { return !c.readPending && c.cancelledRequests == 1; }));
    // No read was sent after the stop request.
    EXPECT_GT(LastIndexInLog(IOCTL_OVIX_STOP_NOTIFICATIONS),
              LastIndexInLog(IOCTL_OVIX_READ_NOTIFICATION));

    // Nothing reads any more; a new registration starts afresh and takes what waited.
    const Bytes waiting = NotificationOf(0, 32, 5);
    driver->PostNotification(waiting);
    // The message stays with the driver, since no read is there to take it.
    EXPECT_EQ(driver->Counts().queuedMessages, 1u);
    ASSERT_EQ(Register(handle, 1, subscriber), 0u);
    ASSERT_TRUE(deliveries.WaitFor(1));
    EXPECT_EQ(deliveries.Snapshot()[0].bytes, waiting);
    EXPECT_EQ(driver->Counts().startRequests, 2u);
}

TEST_F(Notifications, WithdrawingOneOfTwoKeepsTheOtherReceiving) {
    void* other = nullptr;
    ASSERT_EQ(OvixOpenHandle(&other), 0u);
    Subscriber* first = NewSubscriber(1);
    Subscriber* second = NewSubscriber(2);
    ASSERT_EQ(Register(handle, 1, first), 0u);
    ASSERT_EQ(Register(other, 1, second), 0u);
    ASSERT_EQ(Register(other, 0, nullptr), 0u);
    // The fixture's handle is still registered, so the threads must keep running.
    EXPECT_EQ(driver->Counts().stopRequests, 0u);

    driver->PostNotification(NotificationOf(0, 32, 1));
    ASSERT_TRUE(deliveries.WaitFor(1));
    ASSERT_TRUE(WaitUntilAllRead());
    const std::vector<Delivery> got = deliveries.Snapshot();
    // The newer handle is served first, so a delivery to it by mistake would show up here as a
    // second entry or as subscriber 2.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].subscriber, 1);
    EXPECT_EQ(OvixCloseHandle(other), 0u);
}

TEST_F(Notifications, ClosingTheLastHandleStopsTheThreadsBeforeItReturns) {
    Subscriber* subscriber = NewSubscriber(1);
    ASSERT_EQ(Register(handle, 1, subscriber), 0u);
    ASSERT_TRUE(WaitForReadPending());
    // The handle is closed while still registered, so the close itself has to end the registration
    // and the threads.
    ASSERT_EQ(OvixCloseHandle(handle), 0u);
    EXPECT_EQ(driver->Counts().stopRequests, 1u);
    EXPECT_TRUE(driver->WaitForCounts([](const DriverCounts& c) { return !c.readPending; }));
}

TEST_F(Notifications, ShutdownStopsTheThreads) {
    Subscriber* subscriber = NewSubscriber(1);
    ASSERT_EQ(Register(handle, 1, subscriber), 0u);
    ASSERT_TRUE(WaitForReadPending());
    // Neither withdrawn nor closed beforehand: the shutdown alone must send the stop request, and
    // the count is read before TearDown runs.
    ShutdownNow();
    EXPECT_EQ(driver->Counts().stopRequests, 1u);
}

}  // namespace
