// An exception inside an export never leaves the library: the export answers
// ERR_FAILED, and the library keeps working.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "include/j2534/j2534_v0404.h"
#include "tests/support/LoadedLibrary.h"
#include "tests/support/TestHome.h"

namespace {

// The next allocation of this thread fails once with std::bad_alloc.
thread_local bool t_FailNextAllocation = false;

}  // namespace

// The program's operator new takes the place of the standard library's for
// the loaded library as well. The address sanitizer keeps allocation to
// itself, so there the replacement is left out and the test skipped.
#if defined(__SANITIZE_ADDRESS__)
#define PELLORAN_OWN_ALLOCATOR 0
#else
#define PELLORAN_OWN_ALLOCATOR 1
void* operator new(std::size_t size) {
    if (t_FailNextAllocation) {
        t_FailNextAllocation = false;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

TEST(ExportEdge, ExceptionInsideAnExportAnswersErrFailed) {
    if (!PELLORAN_OWN_ALLOCATOR) GTEST_SKIP() << "allocation belongs to the address sanitizer";
    testsupport::TestHome home;
    home.WriteSettings("[Settings]\nTransferType=1\nAddr=16777343\nLogFile=0\nPrintf=0\n");
    testsupport::LoadedLibrary lib(PELLORAN32_LIBRARY_PATH);
    auto scan = lib.Get<long(unsigned long*)>("PassThruScanForDevices");
    auto lastError = lib.Get<long(char*)>("PassThruGetLastError");

    unsigned long count = 0;
    t_FailNextAllocation = true;
    EXPECT_EQ(scan(&count), ERR_FAILED);
    EXPECT_FALSE(t_FailNextAllocation);
    char text[80] = {};
    EXPECT_EQ(lastError(text), STATUS_NOERROR);
    EXPECT_STRNE(text, "");

    EXPECT_EQ(scan(&count), STATUS_NOERROR);
    EXPECT_EQ(count, 1u);
}

}  // namespace
