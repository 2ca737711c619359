// The fixture of the request tests: the library fixture with the library initialised and one
// client handle open; the stand-in's log starts empty.
#ifndef TESTS_REQUESTS_REQUEST_TEST_H
#define TESTS_REQUESTS_REQUEST_TEST_H

#include "core/library_test.h"
#include "requests/byte_builder.h"

#include "core/driver_contract.h"

#include <vector>

struct SentRequest {
    DWORD controlCode;
    std::vector<uint8_t> input;
    DWORD outputLength;
};

class RequestTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        ASSERT_EQ(OvixInitialize(), ERROR_SUCCESS);
        ASSERT_EQ(OvixOpenHandle(&handle), ERROR_SUCCESS);
        driver->ClearLog();
    }

    // The library's own shutdown follows in LibraryTest.
    void TearDown() override {
        if (quarnfd::g_state.initialized) {
            EXPECT_EQ(OvixCloseHandle(handle), ERROR_SUCCESS);
        }
        LibraryTest::TearDown();
    }

    // Closes the fixture's handle and shuts the library down; the stand-in stays.
    void ShutDownLibrary() {
        ASSERT_EQ(OvixCloseHandle(handle), ERROR_SUCCESS);
        ASSERT_EQ(OvixShutdown(), ERROR_SUCCESS);
    }

    // A handle value that was open once and no longer is.
    static void* OpenAndCloseHandle() {
        void* closed = nullptr;
        EXPECT_EQ(OvixOpenHandle(&closed), ERROR_SUCCESS);
        EXPECT_EQ(OvixCloseHandle(closed), ERROR_SUCCESS);
        return closed;
    }

    std::vector<SentRequest> SentRequests() const {
        std::vector<SentRequest> sent;
        for (const quarnfd::LoggedRequest& logged : driver->Log())
            sent.push_back({logged.controlCode, logged.input, logged.outputLength});
        return sent;
    }
    void ClearSentRequests() { driver->ClearLog(); }

    // Every later request with the code completes with this status and no bytes.
    void AnswerWithStatus(DWORD controlCode, DWORD status) {
        quarnfd::ScriptedAnswer answer;
        answer.status = status;
        driver->SetStandingAnswer(controlCode, answer);
    }

    // The driver's interface list; requests with a shorter buffer get 122.
    void SetInterfaceList(std::vector<uint8_t> list) { driver->SetInterfaceList(std::move(list)); }

    // The version answer: its bytes (its size is the count returned) or a failure.
    void AnswerVersion(DWORD status, std::vector<uint8_t> version) {
        driver->ClearStandingAnswer(quarnfd::IOCTL_OVIX_GET_VERSION);
        if (status == ERROR_SUCCESS) {
            driver->SetVersion(std::move(version));
        } else {
            AnswerWithStatus(quarnfd::IOCTL_OVIX_GET_VERSION, status);
        }
    }

    // Every OID request is answered in place with these counts and status; the record's data
    // area is filled with bytes counting up from `firstDataByte`.
    void AnswerOid(DWORD oid, quarnfd::OidAnswer answer, uint8_t firstDataByte) {
        answer.data.resize(4096);
        for (size_t i = 0; i < answer.data.size(); ++i)
            answer.data[i] = static_cast<uint8_t>(firstDataByte + i);
        driver->SetOidAnswer(oid, std::move(answer));
    }

    void* handle = nullptr;
};

#endif
