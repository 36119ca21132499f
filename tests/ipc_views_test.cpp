// Placement of views in the smallest free stretch of the address space, from the map of free
// stretches the host layer keeps between readings of the process's memory map.
#include "platform/ipc_views.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/kernel_objects.h"
#include "support/host_root.h"

namespace {

// A fresh reading of the memory map finds a stretch that is really free, of any size.
TEST(IpcViews, TheSmallestFreeStretchIsFree) {
    EXPECT_EQ(host::FindSmallestFreeStretch(0), nullptr);
    for (size_t size : {size_t{4096}, size_t{1} << 20, size_t{1} << 30}) {
        void* at = host::FindSmallestFreeStretch(size);
        ASSERT_NE(at, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % 4096, 0u);
        void* p =
            mmap(at, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        EXPECT_EQ(p, at) << size;
        if (p != MAP_FAILED) munmap(p, size);
    }
}

class IpcViewsTest : public tsctest::HostTest {
  protected:
    void SetUp() override {
        ASSERT_EQ(host::NamedMapping::Create("Global\\VIEWS", kSize, mapping_), ERROR_SUCCESS);
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // A reservation with a hole in it just large enough for a view: surely the smallest
        // stretch that holds one.
        reserved_ = static_cast<char*>(
            mmap(nullptr, kReserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(reserved_, MAP_FAILED);
        hole_ = reserved_ + kReserve / 2;
        ASSERT_EQ(munmap(hole_, host::ViewFootprint(0, kSize) + page_), 0);
        host::ForgetFreeStretches();
    }
    void TearDown() override {
        if (reserved_ != nullptr && reserved_ != MAP_FAILED) munmap(reserved_, kReserve);
    }

    // Places a view of the whole mapping, checks that it shows the mapping, and unmaps it.
    char* PlaceAndUnmap() {
        host::MappingView view;
        if (!host::MapViewInSmallestStretch(*mapping_, 0, kSize, true, &view)) return nullptr;
        auto* data = static_cast<char*>(view.data);
        data[kSize - 1] = 'v';
        EXPECT_EQ(static_cast<char*>(mapping_->data())[kSize - 1], 'v');
        EXPECT_TRUE(host::UnmapView(view));
        return static_cast<char*>(view.base);
    }

    static constexpr size_t kSize = 1 << 20;
    static constexpr size_t kReserve = 64 << 20;
    std::unique_ptr<host::NamedMapping> mapping_;
    size_t page_ = 0;
    char* reserved_ = nullptr;
    char* hole_ = nullptr;
};

TEST_F(IpcViewsTest, ViewsGoToTheSmallestFreeStretchAndComeBackThere) {
    EXPECT_EQ(host::FindSmallestFreeStretch(host::ViewFootprint(0, kSize)), hole_);
    EXPECT_EQ(PlaceAndUnmap(), hole_);
    // Unmapped, the stretch is free again for the next view.
    EXPECT_EQ(PlaceAndUnmap(), hole_);
}

TEST_F(IpcViewsTest, AStretchOtherCodeTookOrFreedIsFoundOut) {
    EXPECT_EQ(PlaceAndUnmap(), hole_);
    // Other code of the process maps into the hole: the next view goes elsewhere and works.
    void* filler =
        mmap(hole_, page_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(filler, hole_);
    char* elsewhere = PlaceAndUnmap();
    ASSERT_NE(elsewhere, nullptr);
    EXPECT_NE(elsewhere, hole_);
    // It frees it again: views use it once the memory map has been read again, within a
    // second.
    ASSERT_EQ(munmap(filler, page_), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(PlaceAndUnmap(), hole_);
}

TEST_F(IpcViewsTest, ViewsPlacedFromManyThreadsNeverOverlap) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < kRounds; ++i) {
                host::MappingView view;
                ASSERT_TRUE(host::MapViewInSmallestStretch(*mapping_, 0, kSize, false, &view));
                EXPECT_EQ(static_cast<char*>(view.data)[0], 0);
                ASSERT_TRUE(host::UnmapView(view));
            }
        });
    }
    for (auto& t : threads) t.join();
}

}  // namespace
