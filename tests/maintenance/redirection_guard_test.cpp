// The WOW64 redirection guard on 64-bit and 32-bit systems, with each platform function missing,
// and the exact messages it gives its logger.
#include "maintenance_test.h"

#include "maintenance/wow64_redirection_guard.h"

namespace {

using quarnfd::Wow64RedirectionGuard;

using GuardTest = MaintenanceTest;

// The tests compare whole strings, so the space before each newline counts, and so does the full
// stop after the bracket that only the restore message has.
const std::string kDisableMissing = "Error: Wow64DisableWow64FsRedirection Function not found \n";
const std::string kRevertMissing = "Error: Wow64RevertWow64FsRedirection Function not found \n";
const std::string kDisableFailed = "Error: Failed to disable file system redirection (0x%X) \n";
const std::string kRestoreFailed = "Error: Failed to restore file system redirection (0x%X). \n";

// Leaves the formatted text out, so the table below can name the constants above without an error
// code filled in.
std::vector<std::string> Formats(const RecordingLogger& logger) {
    std::vector<std::string> formats;
    for (const RecordingLogger::Message& message : logger.messages) formats.push_back(message.format);
    return formats;
}

// Lists calls in the order they were made, failed ones included: a disable that fails still gives
// its name here.
std::vector<std::string> RedirectionCallNames() {
    std::vector<std::string> names;
    for (const sim::RedirectionCall& call : sim::RedirectionCalls()) names.push_back(call.function);
    return names;
}

// The fields up to kernelLoadFails shape the machine; those from is64Bit on are what the guard
// must then show.
struct SystemCase {
    const char* name;
    sim::WindowsKind kind;
    const char* missingFunction;  // removed from kernel32.dll, or null
    bool kernelLoadFails;
    bool is64Bit;
    bool offAfterDisable;         // the guard's flag and the thread's setting
    // True only where disable worked and the revert function is gone, so that nothing can undo it.
    bool offAfterRevert;
    std::vector<std::string> messages;
    std::vector<std::string> platformCalls;
};

// Without the revert function, disable still goes through: flag and thread setting stay true after
// the revert, with kRevertMissing as the one message. Without the disable function, a 64-bit
// system gets a message and a 32-bit one gets none, as there is no redirection to turn off there.
TEST_F(GuardTest, DisableAndRevertOnEachSystemAndWithEachFunctionMissing) {
    const std::string disable = "Wow64DisableWow64FsRedirection";
    const std::string revert = "Wow64RevertWow64FsRedirection";
    const SystemCase cases[] = {
        {"64-bit", sim::WindowsKind::Wow64, nullptr, false, true, true, false, {}, {disable, revert}},
        {"32-bit", sim::WindowsKind::Bits32, nullptr, false, false, false, false, {}, {}},
        {"64-bit without GetSystemWow64DirectoryW", sim::WindowsKind::Wow64,
         "GetSystemWow64DirectoryW", false, false, false, false, {}, {}},
        {"64-bit without the disable function", sim::WindowsKind::Wow64,
         "Wow64DisableWow64FsRedirection", false, true, false, false, {kDisableMissing}, {}},
        {"64-bit without the revert function", sim::WindowsKind::Wow64,
         "Wow64RevertWow64FsRedirection", false, true, true, true, {kRevertMissing}, {disable}},
        {"32-bit without the disable function", sim::WindowsKind::Bits32,
         "Wow64DisableWow64FsRedirection", false, false, false, false, {}, {}},
        {"kernel32.dll does not load", sim::WindowsKind::Wow64, nullptr, true, false, false, false,
         {}, {}},
    };
    for (const SystemCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ResetMachine();
        sim::SetWindowsKind(c.kind);
        if (c.missingFunction != nullptr) sim::RemoveExport(u"kernel32.dll", c.missingFunction);
        if (c.kernelLoadFails) sim::SetModuleLoadFails(u"kernel32.dll");
        RecordingLogger logger;
        {
            // The inner scope destroys the guard before ExpectNothingAlive, which must see what is
            // left after the destructor.
            Wow64RedirectionGuard guard(logger);
            EXPECT_EQ(guard.Is64BitSystem(), c.is64Bit);
            EXPECT_FALSE(guard.IsRedirectionDisabled());

            guard.DisableRedirection();
            EXPECT_EQ(guard.IsRedirectionDisabled(), c.offAfterDisable);
            // Checked apart from the flag: a guard that set its flag without changing the thread
            // would pass the line above and fail here.
            EXPECT_EQ(sim::IsRedirectionDisabledOnThisThread(), c.offAfterDisable);

            // Runs in every row, even where nothing was disabled; there it must add neither a
            // platform call nor a message.
            guard.RevertRedirection();
            EXPECT_EQ(guard.IsRedirectionDisabled(), c.offAfterRevert);
            EXPECT_EQ(sim::IsRedirectionDisabledOnThisThread(), c.offAfterRevert);
        }
        EXPECT_EQ(Formats(logger), c.messages);
        EXPECT_EQ(RedirectionCallNames(), c.platformCalls);
        // One load attempt per guard, also in the row where it fails: no function lookup asks for
        // the module again.
        EXPECT_EQ(ModuleNames(sim::ModuleLoads()), std::vector<std::u16string>{u"kernel32.dll"});
        ExpectNothingAlive();
    }
}

// The value is opaque (null when redirection was on): the guard only passes it back. With
// redirection already off, what disable stores is not null, so a guard that passed anything
// else would show.
TEST_F(GuardTest, RevertGetsBackWhatDisableStoredInTheSavedValueField) {
    for (bool alreadyOff : {false, true}) {
        SCOPED_TRACE(alreadyOff ? "redirection already off" : "redirection on");
        sim::ResetMachine();
        PVOID outer = nullptr;
        if (alreadyOff) {
            ASSERT_TRUE(Wow64DisableWow64FsRedirection(&outer));
        }
        {
            Wow64RedirectionGuard guard;
            guard.DisableRedirection();
            ASSERT_TRUE(guard.IsRedirectionDisabled());
            guard.RevertRedirection();
            EXPECT_FALSE(guard.IsRedirectionDisabled());
            std::vector<sim::RedirectionCall> calls = sim::RedirectionCalls();
            ASSERT_EQ(calls.size(), alreadyOff ? 3u : 2u);
            const sim::RedirectionCall& disable = calls[calls.size() - 2];
            EXPECT_EQ(disable.argument, guard.SavedRedirectionValueAddress());
            ASSERT_TRUE(disable.succeeded);
            EXPECT_EQ(disable.storedValue == nullptr, !alreadyOff);
            EXPECT_EQ(calls.back().argument, disable.storedValue);
            EXPECT_TRUE(calls.back().succeeded);
        }
        EXPECT_EQ(sim::IsRedirectionDisabledOnThisThread(), alreadyOff);
        if (alreadyOff) {
            ASSERT_TRUE(Wow64RevertWow64FsRedirection(outer));
        }
        ExpectNothingAlive();
    }
}

TEST_F(GuardTest, FailedDisableLogsItsErrorAndLeavesTheFlagClear) {
    sim::FailCall("Wow64DisableWow64FsRedirection", 1, ERROR_ACCESS_DENIED);
    RecordingLogger logger;
    Wow64RedirectionGuard guard(logger);
    guard.DisableRedirection();
    EXPECT_FALSE(guard.IsRedirectionDisabled());
    EXPECT_FALSE(sim::IsRedirectionDisabledOnThisThread());
    ASSERT_EQ(logger.messages.size(), 1u);
    EXPECT_EQ(logger.messages[0].format, kDisableFailed);
    // ERROR_ACCESS_DENIED is 5, and %X prints it without padding.
    EXPECT_EQ(logger.messages[0].text, "Error: Failed to disable file system redirection (0x5) \n");

    guard.RevertRedirection();  // nothing to revert
    EXPECT_EQ(logger.messages.size(), 1u);
    EXPECT_EQ(RedirectionCallNames(), std::vector<std::string>{"Wow64DisableWow64FsRedirection"});
}

TEST_F(GuardTest, FailedRestoreLogsItsErrorAndStillClearsTheFlag) {
    RecordingLogger logger;
    Wow64RedirectionGuard guard(logger);
    guard.DisableRedirection();
    ASSERT_TRUE(guard.IsRedirectionDisabled());
    // Armed after the disable has succeeded. ERROR_INVALID_PARAMETER is 87, so the message shows
    // 0x57.
    sim::FailCall("Wow64RevertWow64FsRedirection", 1, ERROR_INVALID_PARAMETER);
    guard.RevertRedirection();
    EXPECT_FALSE(guard.IsRedirectionDisabled());
    ASSERT_EQ(logger.messages.size(), 1u);
    EXPECT_EQ(logger.messages[0].format, kRestoreFailed);
    EXPECT_EQ(logger.messages[0].text,
              "Error: Failed to restore file system redirection (0x57). \n");

    guard.RevertRedirection();  // the flag is clear: no second attempt, no second message
    EXPECT_EQ(logger.messages.size(), 1u);
    EXPECT_EQ(sim::RedirectionCalls().size(), 2u);
    // The platform kept redirection off for this thread; a new machine gives it back.
    EXPECT_TRUE(sim::IsRedirectionDisabledOnThisThread());
}

// The library's own logger discards what the guard reports: every path that gives a message,
// taken with the default logger, writes nothing to either standard stream.
TEST_F(GuardTest, DefaultLoggerWritesNothing) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    {
        sim::FailCall("Wow64DisableWow64FsRedirection", 1, ERROR_ACCESS_DENIED);
        Wow64RedirectionGuard failsToDisable;
        failsToDisable.DisableRedirection();
    }
    {
        Wow64RedirectionGuard failsToRestore;
        failsToRestore.DisableRedirection();
        sim::FailCall("Wow64RevertWow64FsRedirection", 1, ERROR_INVALID_PARAMETER);
        failsToRestore.RevertRedirection();
    }
    // The failed restore left redirection off for this thread; a fresh machine clears that before
    // the third guard.
    sim::ResetMachine();
    sim::RemoveExport(u"kernel32.dll", "Wow64DisableWow64FsRedirection");
    {
        Wow64RedirectionGuard lacksTheFunction;
        lacksTheFunction.DisableRedirection();
    }
    // Flushed while the capture is still on, so that output held in a buffer would be caught too.
    std::fflush(stdout);
    std::fflush(stderr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The destructor does not revert. Code that wants redirection back must call RevertRedirection
// while the guard still exists, because the saved value goes with it.
TEST_F(GuardTest, DestroyingAGuardWithRedirectionOffLeavesItOffForThatThread) {
    {
        Wow64RedirectionGuard guard;
        guard.DisableRedirection();
        ASSERT_TRUE(guard.IsRedirectionDisabled());
    }
    EXPECT_TRUE(sim::IsRedirectionDisabledOnThisThread());
    EXPECT_EQ(RedirectionCallNames(), std::vector<std::string>{"Wow64DisableWow64FsRedirection"});
}

struct SystemQueryCase {
    const char* name;
    sim::WindowsKind kind;
    DWORD directoryError;  // a failure of GetSystemWow64DirectoryW with this error, or 0
    bool is64Bit;
};

// A query that fails with ERROR_CALL_NOT_IMPLEMENTED, 120, means a 32-bit system; after another
// failure, such as access denied, the answer stays 64-bit.
TEST_F(GuardTest, OnlyNotImplementedMakesTheSystemThirtyTwoBit) {
    const SystemQueryCase cases[] = {
        {"64-bit", sim::WindowsKind::Wow64, 0, true},
        {"32-bit", sim::WindowsKind::Bits32, 0, false},
        {"query fails with 120", sim::WindowsKind::Wow64, ERROR_CALL_NOT_IMPLEMENTED, false},
        {"query fails with another error", sim::WindowsKind::Wow64, ERROR_ACCESS_DENIED, true},
    };
    for (const SystemQueryCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ResetMachine();
        sim::SetWindowsKind(c.kind);
        // With 0 no failure is armed, and kind alone decides the answer.
        if (c.directoryError != 0) sim::FailCall("GetSystemWow64DirectoryW", 1, c.directoryError);
        {
            Wow64RedirectionGuard guard;
            EXPECT_EQ(guard.Is64BitSystem(), c.is64Bit);
        }
        ExpectNothingAlive();
    }
}

TEST_F(GuardTest, EveryQueryAsksThePlatformAgain) {
    Wow64RedirectionGuard guard;
    // Cleared once the guard exists, so that the 2 below counts the two Is64BitSystem calls and
    // nothing the constructor did.
    sim::ResetCallCounts();
    EXPECT_TRUE(guard.Is64BitSystem());
    // Changed under a living guard: an answer kept from the first query would still be true.
    sim::SetWindowsKind(sim::WindowsKind::Bits32);
    EXPECT_FALSE(guard.Is64BitSystem());
    EXPECT_EQ(sim::CallCount("GetSystemWow64DirectoryW"), 2u);
}

}  // namespace
