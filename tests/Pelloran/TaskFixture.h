#pragma once

// What the tests of the device manager's tasks share: a box simulator on the
// box's ports (each test has its own network namespace), the device model
// that answers the device manager, a local web server that the service
// settings point at, a window that records what the tasks report, and a
// capture of the log's lines.

#include <gtest/gtest.h>
#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Kestrune/task/Notifiers.h"
#include "Kestrune/task/SessionApi.h"
#include "Kestrune/utils/DeviceInfoRecord.h"
#include "Kestrune/utils/MessageWindow.h"
#include "tests/Pelloran/TestFamilies.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/ManagerBoxModel.h"

namespace tasktest {

using namespace std::chrono_literals;

// One message a task sent or posted to the main window.
struct Sent {
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    kestrune::DeviceInfoRecord record;           // 0x436
    std::wstring text;                           // 0x43B
    std::chrono::steady_clock::time_point at{};  // when the window got it
};

class RecordingWindow : public kestrune::IMessageWindow {
public:
    bool isAlive() const override { return true; }
    intptr_t sendMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        Sent sent{message, wParam, lParam, {}, {}};
        if (message == kestrune::kMsgDeviceInfo)
            sent.record = *reinterpret_cast<const kestrune::DeviceInfoRecord*>(wParam);
        Add(std::move(sent));
        return 0;
    }
    bool postMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        Sent sent{message, wParam, lParam, {}, {}};
        if (message == kestrune::kMsgStatusText) {
            wchar_t* text = reinterpret_cast<wchar_t*>(lParam);
            sent.text = text;
            delete[] text;
        }
        Add(std::move(sent));
        return true;
    }
    std::vector<Sent> All() const {
        std::lock_guard lock(m_Mutex);
        return m_Sent;
    }
    std::vector<Sent> Of(uint32_t message) const {
        std::vector<Sent> out;
        for (const Sent& s : All())
            if (s.message == message)
                out.push_back(s);
        return out;
    }
    // Waits until `count` messages of the kind arrived.
    bool WaitFor(uint32_t message, std::size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, timeout, [&] {
            std::size_t n = 0;
            for (const Sent& s : m_Sent)
                n += s.message == message;
            return n >= count;
        });
    }
    std::vector<std::wstring> Texts() const {
        std::vector<std::wstring> out;
        for (const Sent& s : Of(kestrune::kMsgStatusText))
            out.push_back(s.text);
        return out;
    }

private:
    void Add(Sent sent) {
        sent.at = std::chrono::steady_clock::now();
        std::lock_guard lock(m_Mutex);
        m_Sent.push_back(std::move(sent));
        m_Changed.notify_all();
    }
    mutable std::mutex m_Mutex;
    mutable std::condition_variable m_Changed;
    std::vector<Sent> m_Sent;
};

// Collects the text of every log entry.
class LogCapture : public log4cplus::Appender {
public:
    ~LogCapture() override { destructorImpl(); }
    void close() override {}
    std::vector<std::string> Lines() const {
        std::lock_guard lock(m_Mutex);
        return m_Lines;
    }
    bool Has(const std::string& text) const {
        for (const std::string& line : Lines())
            if (line == text)
                return true;
        return false;
    }
    void Clear() {
        std::lock_guard lock(m_Mutex);
        m_Lines.clear();
    }
    // Waits until an entry with exactly this text was logged.
    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(m_Mutex);
        return m_Logged.wait_for(lock, timeout, [&] {
            for (const std::string& line : m_Lines)
                if (line == text)
                    return true;
            return false;
        });
    }

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
        std::lock_guard lock(m_Mutex);
        m_Lines.push_back(event.getMessage());
        m_Logged.notify_all();
    }

private:
    mutable std::mutex m_Mutex;
    mutable std::condition_variable m_Logged;
    std::vector<std::string> m_Lines;
};

inline std::vector<uint8_t> Image(std::size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    return bytes;
}

inline std::string AsText(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// A zip archive of the entries (name, bytes), as the maker's packages come.
inline std::string Zip(const std::filesystem::path& at,
                       const std::vector<std::pair<std::string, std::vector<uint8_t>>>& entries) {
    zipFile zip = zipOpen(at.c_str(), APPEND_STATUS_CREATE);
    EXPECT_NE(zip, nullptr);
    for (const auto& [name, bytes] : entries) {
        zip_fileinfo info{};
        EXPECT_EQ(zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                      Z_DEFAULT_COMPRESSION),
                  ZIP_OK);
        zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size()));
        zipCloseFileInZip(zip);
    }
    zipClose(zip, nullptr);
    return testsupport::ReadFileText(at);
}

// A canned web answer.
inline testsupport::CannedHttpResponse Answer(int status, std::string body) {
    testsupport::CannedHttpResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

class TaskFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("PELLORAN_DEV_ROOT", (m_Home.Base() / "dev").c_str(), 1);
        ::setenv("LANG", "en_US.UTF-8", 1);
        m_Log = new LogCapture;
        log4cplus::Logger::getRoot().addAppender(log4cplus::SharedAppenderPtr(m_Log));
        kestrune::TextNotifier::instance().setMainWindow(m_Window);
        kestrune::WindowNotifier::instance().setMainWindow(m_Window);
        WriteSettings();
        testsupport::UseTestFamilies();  // whatever program folder the test sets later
    }
    void TearDown() override {
        m_Model.reset();
        m_Box.reset();
        kestrune::sessionCloseAll();
    }

    // Starts the box on its ports with the model's settings.
    void StartBox(boxsim::ManagerBoxModel::Settings settings) {
        m_Box = std::make_unique<boxsim::BoxSimulator>();
        m_Model = std::make_unique<boxsim::ManagerBoxModel>(*m_Box, std::move(settings));
        std::string error;
        ASSERT_TRUE(m_Box->Start(&error)) << error;
    }

    // The settings file: TCP to the simulator, the web services on the local server.
    void WriteSettings(const std::string& extra = "") {
        const std::string base = m_Web.Url();
        m_Home.WriteSettings(
            "[Settings]\r\nTransferType=3\r\nAddr=16777343\r\nBoxAddress=127.0.0.1\r\n"
            "FirmwareListUrl=" +
            base + "/intl\r\nFirmwareListCnUrl=" + base + "/cn\r\n" + "VersionServiceUrl=" + base +
            "/intl\r\nVersionServiceCnUrl=" + base + "/cn\r\n" + "SystemPackageUrl=" + base +
            "\r\nFirmwareInfoUrl=" + base + "\r\n" + extra);
    }

    testsupport::TestHome m_Home;
    testsupport::LocalHttpServer m_Web;
    std::shared_ptr<RecordingWindow> m_Window = std::make_shared<RecordingWindow>();
    LogCapture* m_Log = nullptr;  // owned by the root logger
    std::unique_ptr<boxsim::BoxSimulator> m_Box;
    std::unique_ptr<boxsim::ManagerBoxModel> m_Model;
};

}  // namespace tasktest
