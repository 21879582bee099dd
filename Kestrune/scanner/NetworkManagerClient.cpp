// The Wi-Fi client over NetworkManager (libnm). Kept apart from the scanner so
// that only this file sees GLib.
#include <NetworkManager.h>

#include <chrono>

#include "Kestrune/scanner/RadioScanners.h"

namespace kestrune {
namespace {

// The libnm client and its private main context form a pair: both are set after a successful
// open() and both are null otherwise. NetworkManager's news reaches the client only while that
// context is iterated, which is the work of waitForResults, so the listings show what was known at
// the last iteration.
class NetworkManagerClient : public WlanClient {
public:
    ~NetworkManagerClient() override { close(); }

    bool open() override {
        if (m_Client != nullptr)
            return true;
        // libnm binds the client to the context that is the thread's default while it is created,
        // so the push has to come before nm_client_new and the pop after it.
        m_Context = g_main_context_new();
        g_main_context_push_thread_default(m_Context);
        GError* error = nullptr;
        m_Client = nm_client_new(nullptr, &error);
        g_main_context_pop_thread_default(m_Context);
        if (error != nullptr)
            g_error_free(error);
        // nm_client_new can succeed while the NetworkManager service is down, so that is asked
        // separately. Such a client is dropped, and isOpen() stays false.
        if (m_Client != nullptr && !nm_client_get_nm_running(m_Client)) {
            g_object_unref(m_Client);
            m_Client = nullptr;
        }
        if (m_Client == nullptr) {
            g_main_context_unref(m_Context);
            m_Context = nullptr;
            return false;
        }
        return true;
    }

    void close() override {
        if (m_Client != nullptr)
            g_object_unref(m_Client);
        m_Client = nullptr;
        if (m_Context != nullptr) {
            // Releasing the client can leave work queued in the context. It is run here without
            // blocking, after the unref and before the context goes.
            while (g_main_context_iteration(m_Context, FALSE)) {
            }
            g_main_context_unref(m_Context);
        }
        m_Context = nullptr;
    }

    bool isOpen() const override { return m_Client != nullptr; }

    bool enumInterfaces(std::vector<std::string>& interfaces) override {
        if (m_Client == nullptr)
            return false;
        const GPtrArray* devices = nm_client_get_devices(m_Client);
        for (guint i = 0; devices != nullptr && i < devices->len; ++i) {
            NMDevice* device = NM_DEVICE(g_ptr_array_index(devices, i));
            if (!NM_IS_DEVICE_WIFI(device))
                continue;
            const char* name = nm_device_get_iface(device);
            if (name != nullptr)
                interfaces.emplace_back(name);
        }
        return true;
    }

    bool requestScan(const std::string& interfaceId) override {
        NMDeviceWifi* wifi = find(interfaceId);
        if (wifi == nullptr)
            return false;
        g_main_context_push_thread_default(m_Context);
        // The call returns before the scan is done and passes no callback; new access points show
        // up while waitForResults runs.
        nm_device_wifi_request_scan_async(wifi, nullptr, nullptr, nullptr);
        g_main_context_pop_thread_default(m_Context);
        return true;
    }

    void waitForResults(int waitMs) override {
        if (m_Context == nullptr)
            return;
        // Handles the client's events until the time is up; each iteration
        // blocks until an event or the deadline's timer.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        // Without this timer a blocking iteration could sleep past the deadline when no event
        // comes. A negative waitMs ends the loop before its first pass.
        GSource* timer = g_timeout_source_new(static_cast<guint>(waitMs));
        g_source_set_callback(
            timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(timer, m_Context);
        while (std::chrono::steady_clock::now() < end)
            g_main_context_iteration(m_Context, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
    }

    bool availableNetworks(const std::string& interfaceId, std::vector<std::string>& ssids) override {
        NMDeviceWifi* wifi = find(interfaceId);
        if (wifi == nullptr)
            return false;
        const GPtrArray* points = nm_device_wifi_get_access_points(wifi);
        for (guint i = 0; points != nullptr && i < points->len; ++i) {
            // An SSID is raw bytes without a terminator, so its length comes from the GBytes. Two
            // access points with the same SSID give two entries.
            GBytes* ssid = nm_access_point_get_ssid(NM_ACCESS_POINT(g_ptr_array_index(points, i)));
            gsize size = 0;
            const auto* bytes =
                ssid != nullptr ? static_cast<const char*>(g_bytes_get_data(ssid, &size)) : nullptr;
            ssids.emplace_back(bytes != nullptr ? std::string(bytes, size) : std::string());
        }
        return true;
    }

private:
    // Looks the device up anew on each call instead of keeping a pointer, so an adapter that has
    // gone, or a name that is not a Wi-Fi device, gives nullptr.
    NMDeviceWifi* find(const std::string& interfaceId) {
        if (m_Client == nullptr)
            return nullptr;
        NMDevice* device = nm_client_get_device_by_iface(m_Client, interfaceId.c_str());
        return device != nullptr && NM_IS_DEVICE_WIFI(device) ? NM_DEVICE_WIFI(device) : nullptr;
    }

    GMainContext* m_Context = nullptr;
    NMClient* m_Client = nullptr;
};

}  // namespace

std::unique_ptr<WlanClient> MakeNetworkManagerClient() {
    return std::make_unique<NetworkManagerClient>();
}

}  // namespace kestrune
