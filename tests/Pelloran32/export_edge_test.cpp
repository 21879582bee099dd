// An exception inside an export never leaves the library: whichever export
// it is, the export answers ERR_FAILED, PassThruGetLastError tells of it, and
// the same call made again gets its ordinary answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>

#include "include/j2534/j2534_v0404.h"
#include "tests/support/Api0404.h"
#include "tests/support/LoadedLibrary.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/BoxModel.h"
#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/ChannelModel.h"
#include "tools/boxsim/FilterModel.h"
#include "tools/boxsim/VehicleModel.h"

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
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
// GCC takes the free() in a replacement delete for a mismatch with new;
// here new is malloc() itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop
#endif

namespace {

PASSTHRU_MSG CanMessage() {
    PASSTHRU_MSG msg{};
    msg.ProtocolID = CAN;
    const unsigned char bytes[] = {0x00, 0x00, 0x01, 0x23, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    msg.DataSize = sizeof bytes;
    std::memcpy(msg.Data, bytes, sizeof bytes);
    return msg;
}

TEST(ExportEdge, ExceptionInsideEveryExportAnswersErrFailed) {
    if (!PELLORAN_OWN_ALLOCATOR)
        GTEST_SKIP() << "allocation belongs to the address sanitizer";
    testsupport::TestHome home;
    home.WriteSettings("[Settings]\nTransferType=1\nAddr=16777343\nLogFile=0\nPrintf=0\n");
    boxsim::BoxSimulator sim;
    boxsim::BoxModel box{
        boxsim::BoxModel::Preset(boxsim::BoxModel::Family::Brackwell, boxsim::BoxModel::Firmware::Newer)};
    boxsim::ChannelModel channels;
    boxsim::FilterModel filters;
    boxsim::VehicleModel vehicle;
    ASSERT_TRUE(sim.Start());
    box.Install(sim);
    channels.Install(sim);
    filters.Install(sim, [&](const boxsim::Frame& r) {
        auto answer = vehicle.Answer(r);
        return answer.empty() ? channels.Answer(r) : answer;
    });
    testsupport::LoadedLibrary lib(PELLORAN32_LIBRARY_PATH);
    const api0404::Api api(lib);

    unsigned long count = 0;
    unsigned long device = 0;
    unsigned long channel = 0;
    unsigned long filter = 0;
    unsigned long periodic = 0;
    SDEVICE found{};
    char fw[80], dll[80], apiVersion[80], text[80];
    PASSTHRU_MSG msg = CanMessage();
    PASSTHRU_MSG mask{};
    mask.ProtocolID = CAN;
    mask.DataSize = 4;
    mask.Data[2] = mask.Data[3] = 0xFF;
    PASSTHRU_MSG pattern = mask;
    pattern.Data[2] = 0x07;
    pattern.Data[3] = 0xE8;
    SCONFIG rate{DATA_RATE, 0};
    SCONFIG_LIST config{1, &rate};
    SCHANNELSET set{1, 0, &channel};
    char out[1024], error[128];
    unsigned short outLength = sizeof out, errorLength = sizeof error;

    // In the order of a session, each call is made with the next allocation
    // of this thread failing. A call that makes that allocation answers its
    // failure (ERR_FAILED, with its text for PassThruGetLastError; the
    // update exports their own code), and made again it gets its ordinary
    // answer: the failure left nothing behind. A call that allocates nothing
    // gets its ordinary answer at once.
    constexpr long kUpdateFailure = 9;
    constexpr long kTextFailure = 250113;
    struct Row {
        const char* name;
        std::function<long()> call;
        long ordinary;
        long failure = ERR_FAILED;
        // What the call answers made again after its failure.
        std::optional<long> again = std::nullopt;
    };
    const Row rows[] = {
        {"PassThruScanForDevices", [&] { return api.ScanForDevices(&count); }, STATUS_NOERROR},
        {"PassThruGetNextDevice", [&] { return api.GetNextDevice(&found); }, STATUS_NOERROR},
        {"PassThruOpen", [&] { return api.Open(nullptr, &device); }, STATUS_NOERROR},
        {"PassThruReadVersion", [&] { return api.ReadVersion(device, fw, dll, apiVersion); }, STATUS_NOERROR},
        {"PassThruConnect", [&] { return api.Connect(device, CAN, 0, 500000, &channel); }, STATUS_NOERROR},
        {"PassThruReadMsgs", [&] { return count = 1, api.ReadMsgs(channel, &msg, &count, 0); },
         ERR_BUFFER_EMPTY},
        {"PassThruIoctl", [&] { return api.Ioctl(channel, GET_CONFIG, &config, nullptr); }, STATUS_NOERROR},
        {"PassThruStartMsgFilter",
         [&] { return api.StartMsgFilter(channel, PASS_FILTER, &mask, &pattern, nullptr, &filter); },
         STATUS_NOERROR},
        {"PassThruStopMsgFilter", [&] { return api.StopMsgFilter(channel, filter); }, STATUS_NOERROR},
        {"PassThruWriteMsgs", [&] { return count = 1, api.WriteMsgs(channel, &msg, &count, 100); },
         STATUS_NOERROR},
        {"PassThruQueueMsgs", [&] { return count = 1, api.QueueMsgs(channel, &msg, &count); },
         STATUS_NOERROR},
        {"PassThruStartPeriodicMsg", [&] { return api.StartPeriodicMsg(channel, &msg, &periodic, 1000); },
         STATUS_NOERROR},
        {"PassThruStopPeriodicMsg", [&] { return api.StopPeriodicMsg(channel, periodic); }, STATUS_NOERROR},
        {"PassThruSetProgrammingVoltage", [&] { return api.SetProgrammingVoltage(device, 15, VOLTAGE_OFF); },
         STATUS_NOERROR},
        {"PassThruLogicalConnect", [&] { return api.LogicalConnect(channel, 0, 0, nullptr, &count); },
         STATUS_NOERROR},
        {"PassThruLogicalDisconnect", [&] { return api.LogicalDisconnect(channel); }, STATUS_NOERROR},
        {"PassThruSelect", [&] { return api.Select(&set, 0, 0); }, STATUS_NOERROR},
        {"PassThruGetLastError", [&] { return api.GetLastError(text); }, STATUS_NOERROR},
        {"PassThruDisconnect", [&] { return api.Disconnect(channel); }, STATUS_NOERROR},
        // A close that fails has closed the library all the same.
        {"PassThruClose", [&] { return api.Close(device); }, STATUS_NOERROR, ERR_FAILED, ERR_DEVICE_NOT_OPEN},
        {"PassThruFirmwareUpdate", [&] { return long{api.FirmwareUpdate("/nonexistent", "/nonexistent")}; },
         kUpdateFailure, kUpdateFailure},
        {"read_info",
         [&] {
             outLength = sizeof out, errorLength = sizeof error;
             return long{api.ReadInfo(out, &outLength, error, &errorLength, 0, 0)};
         },
         kTextFailure, kTextFailure},
        {"update_alphanumeric",
         [&] {
             errorLength = sizeof error;
             return long{api.UpdateAlphanumeric("ABC", "127.0.0.1", 22488, error, &errorLength)};
         },
         kTextFailure, kTextFailure},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        t_FailNextAllocation = true;
        const long answer = row.call();
        const bool allocated = !t_FailNextAllocation;
        t_FailNextAllocation = false;
        if (!allocated) {
            EXPECT_EQ(answer, row.ordinary) << api.LastErrorText();
            continue;
        }
        EXPECT_EQ(answer, row.failure);
        if (row.failure == ERR_FAILED) {
            EXPECT_EQ(api.LastErrorText(), "Undefined error.");
        }
        EXPECT_EQ(row.call(), row.again.value_or(row.ordinary)) << api.LastErrorText();
    }
    EXPECT_EQ(api.Open(nullptr, &device), STATUS_NOERROR) << api.LastErrorText();
    EXPECT_EQ(api.Close(device), STATUS_NOERROR);
}

}  // namespace
