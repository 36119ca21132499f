/*
 * Checks the host's COM emulation: each thread keeps its own apartment model and a count of
 * successful CoInitializeEx calls, CoUninitialize lowers that count, and host::ComInitialized
 * reports whether it is above zero. Documents can only be created on a thread that has initialised
 * COM, and ComError carries an HRESULT that what() prints in hexadecimal.
 */
#include "platform/com.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/dom.h"

namespace {

TEST(Com, ApartmentBookkeepingPerThread) {
    EXPECT_FALSE(host::ComInitialized());
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_TRUE(host::ComInitialized());
    // A repeat call in the same model succeeds with S_FALSE and still counts, so the count is now
    // two. A call in the other model fails with RPC_E_CHANGED_MODE and adds nothing.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);

    // Another thread has an apartment of its own.
    std::thread([] {
        EXPECT_FALSE(host::ComInitialized());
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        EXPECT_FALSE(host::ComInitialized());
    }).join();

    // Two successful calls need two uninitialisations; the changed-mode answer needs none.
    CoUninitialize();
    EXPECT_TRUE(host::ComInitialized());
    CoUninitialize();
    EXPECT_FALSE(host::ComInitialized());
    CoUninitialize();  // unbalanced: harmless
    EXPECT_FALSE(host::ComInitialized());

    // Once uninitialised, the thread may choose the other model.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | 0x4 /* no OLE1 DDE */), S_OK);
    CoUninitialize();
}

TEST(Com, BadArguments) {
    int reserved = 0;
    EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
    // A non-null reserved pointer and an unaccepted flag value are both refused, and neither
    // leaves the thread initialised.
    EXPECT_EQ(CoInitializeEx(nullptr, 0x100), E_INVALIDARG);
    EXPECT_FALSE(host::ComInitialized());
}

TEST(Com, DocumentNeedsComOnTheThread) {
    host::dom::Document doc;
    // Without COM on the thread, creation fails and the document stays null.
    EXPECT_EQ(host::dom::CreateDocument(doc), CO_E_NOTINITIALIZED);
    EXPECT_TRUE(doc.isNull());
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(host::dom::CreateDocument(doc), S_OK);
    EXPECT_FALSE(doc.isNull());
    CoUninitialize();
}

TEST(Com, ComErrorCarriesTheHresult) {
    try {
        throw host::ComError(DISP_E_TYPEMISMATCH);
    } catch (const std::exception& e) {
        auto* com = dynamic_cast<const host::ComError*>(&e);
        ASSERT_NE(com, nullptr);
        EXPECT_EQ(com->Error(), DISP_E_TYPEMISMATCH);
        EXPECT_STREQ(e.what(), "COM error 0x80020005");
    }
}

}  // namespace
