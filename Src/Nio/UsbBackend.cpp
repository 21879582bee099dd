/*
 * Lists USB devices and moves bytes to and from an opened one through libusb's asynchronous
 * transfers. Listing keeps no libusb objects, so opening searches the bus again and hands a
 * claimed handle with its own context to a link. The link's event thread runs the completion
 * callbacks: reads are delivered and submitted again, while finished writes make room for queued
 * chunks. Stopping cancels what is in flight, waits for the callbacks, ends the thread and then
 * frees the read buffers; handle and context go after that. m_Mutex guards the shared state but is
 * not held while received bytes are delivered.
 */
#include "Src/Nio/UsbBackend.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/UsbDeviceList.h"

namespace pelloran32 {
namespace {

// Texts libusb could only read by opening the device (and disturbing whoever holds it) are read
// from sysfs instead.
std::string ReadSysfsText(const std::string& portPath, const char* attribute) {
    std::ifstream in(platform::SysfsRoot() / "bus" / "usb" / "devices" / portPath / attribute);
    std::string text;
    std::getline(in, text);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

UsbDeviceInfo Describe(libusb_device* device, const libusb_device_descriptor& descriptor) {
    UsbDeviceInfo info;
    info.VendorId = descriptor.idVendor;
    info.ProductId = descriptor.idProduct;
    info.BusNumber = libusb_get_bus_number(device);
    info.DeviceAddress = libusb_get_device_address(device);
    // snprintf rather than std::to_string: the latter leaves a unique symbol in the library that
    // keeps it from ever being unloaded.
    uint8_t ports[8] = {};
    const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
    char text[64];
    if (depth > 0) {
        // Builds the name sysfs gives the device: bus 1 with ports 2 and 4 becomes 1-2.4. The
        // bound on used keeps the remaining size from wrapping once the text is full.
        int used = std::snprintf(text, sizeof text, "%u-", static_cast<unsigned>(info.BusNumber));
        for (int i = 0; i < depth && used > 0 && static_cast<size_t>(used) < sizeof text; ++i) {
            used += std::snprintf(text + used, sizeof text - static_cast<size_t>(used), i > 0 ? ".%u" : "%u",
                                  static_cast<unsigned>(ports[i]));
        }
    } else {
        std::snprintf(text, sizeof text, "usb%u", static_cast<unsigned>(info.BusNumber));  // a root hub
    }
    info.PortPath = text;
    info.SerialText = ReadSysfsText(info.PortPath, "serial");
    info.Description = ReadSysfsText(info.PortPath, "product");
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "USB\\VID_%04X&PID_%04X\\", info.VendorId, info.ProductId);
    // A device without a serial is told apart by where it is plugged in, so its id changes with
    // the port: USB\VID_0525&PID_A4A6\1-2.4 for a box at path 1-2.4.
    info.DeviceId = prefix + (info.SerialText.empty() ? info.PortPath : info.SerialText);
    info.Connected = true;
    return info;
}

// The interface that holds `endpoint`; 0 when the descriptors do not say.
int InterfaceOfEndpoint(libusb_device* device, uint8_t endpoint) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0 || config == nullptr)
        return 0;
    int found = 0;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor& setting = interface.altsetting[a];
            for (int e = 0; e < setting.bNumEndpoints; ++e) {
                if (setting.endpoint[e].bEndpointAddress == endpoint) {
                    found = setting.bInterfaceNumber;
                    libusb_free_config_descriptor(config);
                    return found;
                }
            }
        }
    }
    libusb_free_config_descriptor(config);
    return found;
}

// One opened device: its own libusb context, so its event thread handles only its own transfers
// and can be stopped without regard to other boxes.
class LibusbLink : public UsbDeviceLink {
public:
    LibusbLink(libusb_context* context, libusb_device_handle* handle, int interface)
        : m_Context(context), m_Handle(handle), m_Interface(interface) {}

    ~LibusbLink() override {
        // Stop comes first: transfers still in flight use the handle, and the event thread uses
        // the context.
        Stop();
        libusb_release_interface(m_Handle, m_Interface);
        libusb_close(m_Handle);
        libusb_exit(m_Context);
    }

    bool StartStreams(const UsbStreamSettings& settings, UsbReadHandler onRead) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // A link starts once. After a failed start m_Started stays set, and the half-built state
        // is left for Stop, which the destructor calls.
        if (m_Started || m_Stopping.load())
            return false;
        m_Started = true;
        m_Settings = settings;
        m_OnRead = std::move(onRead);
        try {
            // m_Mutex stays held until the reads are submitted, so a transfer that completes early
            // waits in ReadDone until it has been entered in m_InFlight.
            m_EventThread = std::thread(&LibusbLink::EventLoop, this);
        } catch (const std::system_error&) {
            return false;
        }
        // The write stream needs nothing up front: its transfers are made as bytes come.
        const size_t size = std::max<size_t>(m_Settings.ReadTransferSize, 1);
        for (int i = 0; i < m_Settings.PendingReads; ++i) {
            libusb_transfer* transfer = libusb_alloc_transfer(0);
            if (transfer == nullptr)
                return false;
            auto* buffer = new uint8_t[size];
            libusb_fill_bulk_transfer(transfer, m_Handle, m_Settings.InPipe, buffer, static_cast<int>(size),
                                      &LibusbLink::ReadDone, this,
                                      static_cast<unsigned int>(m_Settings.ReadTimeout.count()));
            // Entered before the submit, so Stop frees the transfer and its buffer even when the
            // submit fails. m_InFlight gets it only on success, as otherwise no callback would
            // come to take it out.
            m_ReadTransfers.push_back(transfer);
            if (libusb_submit_transfer(transfer) != 0)
                return false;
            m_InFlight.insert(transfer);
        }
        return true;
    }

    int32_t Write(const uint8_t* bytes, int32_t length) override {
        if (bytes == nullptr || length <= 0)
            return 0;
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_Started || m_Stopping.load() || m_Broken)
            return 0;
        // All or nothing: a write that would pass the limit queues no byte. Chunks already handed
        // to libusb no longer count.
        if (m_QueuedBytes + static_cast<size_t>(length) > m_Settings.MaxQueuedWriteBytes)
            return 0;
        const size_t chunk = std::max<size_t>(m_Settings.WriteTransferSize, 1);
        // With a WriteTransferSize of 4096, 10000 bytes are queued as 4096, 4096 and 1808.
        for (size_t done = 0; done < static_cast<size_t>(length);) {
            const size_t count = std::min(chunk, static_cast<size_t>(length) - done);
            m_WriteQueue.emplace_back(bytes + done, bytes + done + count);
            m_QueuedBytes += count;
            done += count;
        }
        PumpWritesLocked();
        return m_Broken ? 0 : length;
    }

    // Must not run on the event thread, which it waits for and joins; StopUsbStreams sees to that
    // through t_InUsbReceive. A call after a finished stop returns at once.
    void Stop() override {
        {
            std::unique_lock<std::mutex> lock(m_Mutex);
            if (m_Stopped)
                return;
            // Set under m_Mutex together with the cancels below: ReadDone tests it under the same
            // lock before submitting again, so no read slips in after the cancels.
            m_Stopping.store(true);
            m_WriteQueue.clear();
            m_QueuedBytes = 0;
            // Cancelling only asks; a transfer is over when its callback has run on the event
            // thread. The wait releases m_Mutex so that the callbacks can take it.
            for (libusb_transfer* transfer : m_InFlight)
                libusb_cancel_transfer(transfer);
            // Every transfer must have come back before its memory or the handle goes.
            if (m_EventThread.joinable())
                m_Idle.wait(lock, [this] { return m_InFlight.empty(); });
        }
        m_EventStop.store(true);
        // Wakes the event thread, so the join need not sit out the 100 ms timeout of EventLoop.
        libusb_interrupt_event_handler(m_Context);
        if (m_EventThread.joinable())
            m_EventThread.join();
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (libusb_transfer* transfer : m_ReadTransfers) {
            delete[] transfer->buffer;
            libusb_free_transfer(transfer);
        }
        m_ReadTransfers.clear();
        m_Stopped = true;
    }

private:
    void EventLoop() {
        while (!m_EventStop.load()) {
            timeval timeout{0, 100000};
            const int result = libusb_handle_events_timeout_completed(m_Context, &timeout, &m_Completed);
            if (result < 0 && result != LIBUSB_ERROR_INTERRUPTED && result != LIBUSB_ERROR_TIMEOUT) {
                // Not a data path: a pause keeps a failing event source from spinning.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    static void LIBUSB_CALL ReadDone(libusb_transfer* transfer) {
        auto* self = static_cast<LibusbLink*>(transfer->user_data);
        // A timeout is a normal end for a read: whatever arrived in time is delivered and the
        // transfer goes round again.
        const bool finished =
            transfer->status == LIBUSB_TRANSFER_COMPLETED || transfer->status == LIBUSB_TRANSFER_TIMED_OUT;
        if (finished && transfer->actual_length > 0 && !self->m_Stopping.load() && self->m_OnRead) {
            // Called without m_Mutex so that the receiver may call Write, which locks it. The
            // transfer is submitted again only after this returns, so the buffer is not
            // overwritten during the call.
            self->m_OnRead(transfer->buffer, transfer->actual_length);
        }
        std::lock_guard<std::mutex> lock(self->m_Mutex);
        if (transfer->status == LIBUSB_TRANSFER_NO_DEVICE)
            self->m_Broken = true;
        // A transfer that failed is not submitted again, so a broken pipe cannot make a busy loop.
        if (finished && !self->m_Stopping.load() && libusb_submit_transfer(transfer) == 0)
            return;
        self->ForgetLocked(transfer);
    }

    static void LIBUSB_CALL WriteDone(libusb_transfer* transfer) {
        auto* self = static_cast<LibusbLink*>(transfer->user_data);
        std::lock_guard<std::mutex> lock(self->m_Mutex);
        if (transfer->status == LIBUSB_TRANSFER_NO_DEVICE) {
            self->m_Broken = true;
            self->m_WriteQueue.clear();
            self->m_QueuedBytes = 0;
        }
        // The slot is given back before pumping; otherwise a full set of PendingWrites would keep
        // the next chunk waiting in the queue.
        --self->m_WritesInFlight;
        self->ForgetLocked(transfer);
        delete[] transfer->buffer;
        libusb_free_transfer(transfer);
        if (!self->m_Stopping.load())
            self->PumpWritesLocked();
    }

    // On the event thread, under m_Mutex.
    void ForgetLocked(libusb_transfer* transfer) {
        m_InFlight.erase(transfer);
        // The last transfer to come back during a stop ends the event loop itself: m_Completed
        // makes libusb return to EventLoop, which then sees m_EventStop.
        if (m_Stopping.load() && m_InFlight.empty()) {
            m_EventStop.store(true);
            m_Completed = 1;
        }
        m_Idle.notify_all();
    }

    // Under m_Mutex.
    void PumpWritesLocked() {
        // Runs from Write and from WriteDone, so the queue drains without a thread of its own.
        // With three PendingWrites and five chunks queued, three go now and the other two follow
        // as earlier ones complete.
        while (!m_Broken && m_WritesInFlight < m_Settings.PendingWrites && !m_WriteQueue.empty()) {
            std::vector<uint8_t> chunk = std::move(m_WriteQueue.front());
            m_WriteQueue.pop_front();
            m_QueuedBytes -= chunk.size();
            libusb_transfer* transfer = libusb_alloc_transfer(0);
            if (transfer == nullptr) {
                m_Broken = true;
                break;
            }
            auto* buffer = new uint8_t[chunk.size()];
            std::memcpy(buffer, chunk.data(), chunk.size());
            // The final 0 means no timeout: the transfer stays in flight until the device takes
            // it, it fails or Stop cancels it.
            libusb_fill_bulk_transfer(transfer, m_Handle, m_Settings.OutPipe, buffer,
                                      static_cast<int>(chunk.size()), &LibusbLink::WriteDone, this, 0);
            if (libusb_submit_transfer(transfer) != 0) {
                delete[] buffer;
                libusb_free_transfer(transfer);
                m_Broken = true;
                break;
            }
            m_InFlight.insert(transfer);
            ++m_WritesInFlight;
        }
        if (m_Broken) {
            m_WriteQueue.clear();
            m_QueuedBytes = 0;
        }
    }

    libusb_context* const m_Context;
    libusb_device_handle* const m_Handle;
    const int m_Interface;

    std::mutex m_Mutex;  // guards everything below but the atomics and m_Completed
    std::condition_variable m_Idle;
    UsbStreamSettings m_Settings;
    UsbReadHandler m_OnRead;  // set before the first transfer is submitted, then only read
    // Reads and writes that libusb holds at present; a read submitted again stays in. Stop waits
    // for this to empty.
    std::set<libusb_transfer*> m_InFlight;
    // The read transfers made so far, submitted or not, owned with their buffers until Stop.
    std::vector<libusb_transfer*> m_ReadTransfers;
    std::deque<std::vector<uint8_t>> m_WriteQueue;
    size_t m_QueuedBytes = 0;
    int m_WritesInFlight = 0;
    bool m_Started = false;
    bool m_Stopped = false;
    bool m_Broken = false;  // the device is gone or refused a transfer
    std::atomic<bool> m_Stopping{false};
    std::atomic<bool> m_EventStop{false};
    int m_Completed = 0;  // the event loop's completion flag; only touched on the event thread
    std::thread m_EventThread;
};

class LibusbBackend : public UsbBackend {
public:
    bool ListDevices(std::vector<UsbDeviceInfo>& devices) override {
        devices.clear();
        libusb_context* context = nullptr;
        if (libusb_init(&context) != 0)
            return false;
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(context, &list);
        if (count < 0) {
            libusb_exit(context);
            return false;
        }
        for (ssize_t i = 0; i < count; ++i) {
            libusb_device_descriptor descriptor{};
            if (libusb_get_device_descriptor(list[i], &descriptor) != 0)
                continue;
            devices.push_back(Describe(list[i], descriptor));
        }
        libusb_free_device_list(list, 1);
        libusb_exit(context);
        return true;
    }

    std::unique_ptr<UsbDeviceLink> Open(const UsbDeviceInfo& device) override {
        libusb_context* context = nullptr;
        if (libusb_init(&context) != 0)
            return nullptr;
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(context, &list);
        libusb_device_handle* handle = nullptr;
        int interface = 0;
        for (ssize_t i = 0; i < count && handle == nullptr; ++i) {
            libusb_device_descriptor descriptor{};
            // Bus number and address from the listing find the device; vendor and product must
            // match as well, because an address can pass to another device after a replug.
            if (libusb_get_bus_number(list[i]) != device.BusNumber ||
                libusb_get_device_address(list[i]) != device.DeviceAddress ||
                libusb_get_device_descriptor(list[i], &descriptor) != 0 ||
                descriptor.idVendor != device.VendorId || descriptor.idProduct != device.ProductId) {
                continue;
            }
            if (libusb_open(list[i], &handle) != 0) {
                handle = nullptr;
                break;
            }
            // Read while the list still holds the device; the open handle keeps its own reference
            // once the list is freed.
            interface = InterfaceOfEndpoint(list[i], kBoxUsbInPipe);
        }
        if (count >= 0)
            libusb_free_device_list(list, 1);
        if (handle == nullptr) {
            libusb_exit(context);
            return nullptr;
        }
        // Set before the claim, because libusb detaches a kernel driver at the claim and attaches
        // it again at the release.
        libusb_set_auto_detach_kernel_driver(handle, 1);
        if (libusb_claim_interface(handle, interface) != 0) {
            libusb_close(handle);
            libusb_exit(context);
            return nullptr;
        }
        return std::make_unique<LibusbLink>(context, handle, interface);
    }
};

std::mutex g_BackendMutex;
std::shared_ptr<UsbBackend> g_TestBackend;  // guarded by g_BackendMutex

}  // namespace

// Not make_shared: its control block brings a unique symbol that keeps the library from unloading.
std::shared_ptr<UsbBackend> MakeLibusbBackend() {
    return std::shared_ptr<UsbBackend>(new LibusbBackend);
}

std::shared_ptr<UsbBackend> CurrentUsbBackend() {
    // Built at the first call and shared by later ones; a test backend is preferred while one is
    // set. An enumerator takes its backend at construction, so a change reaches only those made
    // afterwards.
    static const std::shared_ptr<UsbBackend> real = MakeLibusbBackend();
    std::lock_guard<std::mutex> lock(g_BackendMutex);
    return g_TestBackend ? g_TestBackend : real;
}

void SetUsbBackendForTesting(std::shared_ptr<UsbBackend> backend) {
    std::lock_guard<std::mutex> lock(g_BackendMutex);
    // Null brings the libusb backend back.
    g_TestBackend = std::move(backend);
}

}  // namespace pelloran32
