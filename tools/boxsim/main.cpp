// boxsim: the box simulator as a program, for running a J2534 client or the
// device manager against a box that is not there.
//
//   boxsim --listen 127.0.0.1 [--port 22488] [--probe-port 22400] [--discovery-port 22536]
//          [--firmware-version V23.12] [--verbose]
//
// Runs until SIGINT or SIGTERM. Listens on loopback addresses only.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tools/boxsim/BootLoaderModel.h"
#include "tools/boxsim/BoxModel.h"
#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/BusPeerModel.h"
#include "tools/boxsim/DeviceCommandModel.h"
#include "tools/boxsim/Channel0500Model.h"
#include "tools/boxsim/EthernetModel.h"
#include "tools/boxsim/ChannelModel.h"
#include "tools/boxsim/IoctlModel.h"
#include "tools/boxsim/ManagerBoxModel.h"
#include "tools/boxsim/ProbeResponder.h"
#include "tools/boxsim/FilterModel.h"
#include "tools/boxsim/VehicleModel.h"

namespace {

// Goes to standard output for --help and to standard error after a bad argument.
void PrintUsage(FILE* out) {
    std::fprintf(
        out,
        "usage: boxsim --listen ADDRESS [--port PORT] [--probe-port PORT] [--discovery-port PORT]\n"
        "              [--library VERSION] [--firmware-version VERSION] [--verbose]\n"
        "  --listen ADDRESS    loopback address to listen on (127.0.0.0/8 or ::1; default 127.0.0.1)\n"
        "  --port PORT         main port (default 22488)\n"
        "  --probe-port PORT   probe and system port (default 22400)\n"
        "  --discovery-port PORT  also answer the device manager's UDP discovery probes on ADDRESS:PORT\n"
        "                      (IPv4 only; off by default, the box uses 22536)\n"
        "  --library VERSION   the J2534 version whose channel forms the box speaks: 04.04 (default) or "
        "05.00\n"
        "                      (05.00 also confirms the self reset of a box in service with 61 1F)\n"
        "  --firmware-version VERSION  the firmware version the box reports, \"V\" and the number\n"
        "                      (default V23.12)\n"
        "  --verbose           log connections and frames to standard error\n"
        "  --device-manager SERIAL  answer the device manager as a box with this serial number\n");
}

// Accepts a whole decimal number from 0 to 65535 and leaves *port unchanged on failure. Zero
// passes here; callers that cannot use it check for it themselves.
bool ParsePort(const char* text, uint16_t* port) {
    char* end = nullptr;
    // strtoul reports overflow through errno and does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    // An `end` equal to `text` means no digits, as in an empty argument; a character left at `end`
    // means trailing text, as in 80x. The minus sign is tested because strtoul accepts it and
    // wraps the value into the unsigned range.
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value > 65535)
        return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    boxsim::BoxSimulator::Options options;
    bool forms0500 = false;
    std::string managerSerial;
    std::string firmwareVersion;
    uint16_t discoveryPort = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last matches no branch and ends up in the final
        // else, which is why that message says "unknown or incomplete".
        const bool hasValue = i + 1 < argc;
        if (arg == "--listen" && hasValue) {
            options.address = argv[++i];
        } else if (arg == "--port" && hasValue) {
            // ++i happens before the message is printed, so argv[i] there is the rejected value
            // and not the option's name.
            if (!ParsePort(argv[++i], &options.mainPort)) {
                std::fprintf(stderr, "boxsim: bad port: %s\n", argv[i]);
                return 2;
            }
        } else if (arg == "--probe-port" && hasValue) {
            if (!ParsePort(argv[++i], &options.probePort)) {
                std::fprintf(stderr, "boxsim: bad port: %s\n", argv[i]);
                return 2;
            }
        } else if (arg == "--discovery-port" && hasValue) {
            // Port 0 is refused because a discoveryPort of 0 means that the responder is off.
            if (!ParsePort(argv[++i], &discoveryPort) || discoveryPort == 0) {
                std::fprintf(stderr, "boxsim: bad port: %s\n", argv[i]);
                return 2;
            }
        } else if (arg == "--library" && hasValue) {
            const std::string version = argv[++i];
            if (version != "04.04" && version != "05.00") {
                std::fprintf(stderr, "boxsim: unknown library version: %s\n", version.c_str());
                return 2;
            }
            // Assigned and not just set, so when the option is repeated the last one counts.
            forms0500 = version == "05.00";
        } else if (arg == "--firmware-version" && hasValue) {
            firmwareVersion = argv[++i];
            if (firmwareVersion.empty()) {
                std::fprintf(stderr, "boxsim: empty firmware version\n");
                return 2;
            }
        } else if (arg == "--device-manager" && hasValue) {
            managerSerial = argv[++i];
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--help" || arg == "-h") {
            PrintUsage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "boxsim: unknown or incomplete argument: %s\n", arg.c_str());
            PrintUsage(stderr);
            // Exit status 2 stands for a bad command line; a failure to start returns 1.
            return 2;
        }
    }

    // Block the stop signals before any thread starts, so that every thread
    // inherits the mask and only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    boxsim::BoxSimulator simulator(options);
    // A box of the newer family and firmware that answers the open sequence
    // and the channel commands.
    boxsim::BoxModel box;
    {
        // Starts from the model's current settings and writes them back with at most two fields
        // changed, so the other defaults stay in force.
        boxsim::BoxModel::Settings settings = box.Get();
        // The 05.00 library's open of a box already in service takes only the
        // 61 1F form of the self-reset answer; 65 05 would end every open
        // after the first.
        if (forms0500)
            settings.selfResetAnswers1F = true;
        if (!firmwareVersion.empty())
            settings.firmwareVersion = firmwareVersion;
        box.Set(settings);
    }
    box.Install(simulator);
    boxsim::ChannelModel channels;
    channels.Install(simulator);
    // 40 09: filter operations, then message requests (the vehicle), then
    // the channel operations.
    const auto channelOperations = [channels](const boxsim::Frame& r) { return channels.Answer(r); };
    // An operation the filters pass on reaches the vehicle, which keeps those whose first byte is
    // 08 and hands the rest to channelOperations. The VehicleModel is a temporary; its handler
    // holds the shared state and goes on working after this statement.
    boxsim::FilterModel().Install(simulator, boxsim::VehicleModel().Handler(channelOperations));
    // GetHandler fetches the 40 09 handler installed so far, to be given to the new model as the
    // one behind it. The two lines therefore build on each other: moving one above the FilterModel
    // line would leave the filters and the vehicle out of what it is given.
    boxsim::IoctlModel().Install(simulator, simulator.GetHandler(0x40, 0x09));
    boxsim::BusPeerModel().Install(simulator, simulator.GetHandler(0x40, 0x09));
    if (forms0500)
        boxsim::Channel0500Model().Install(simulator);  // the 05.00 library's 40 09 forms instead
    boxsim::BootLoaderModel(box).Install(simulator);    // after BoxModel: hands on what it does not take
    boxsim::DeviceCommandModel().Install(simulator);    // after BoxModel and FilterModel, as BootLoaderModel
    boxsim::EthernetModel().Install(simulator);
    // Declared out here so that it outlives the block that fills it. It is built on the simulator
    // and declared after it, so it is destroyed first.
    std::unique_ptr<boxsim::ManagerBoxModel> manager;
    if (!managerSerial.empty()) {
        boxsim::ManagerBoxModel::Settings settings;
        settings.serialInfo = managerSerial;
        settings.versions = {"PRODUCT", "V1.2.0", "BL1.0", "HW1.0", "V2.3.1"};
        settings.answerSystemVersion = false;
        manager = std::make_unique<boxsim::ManagerBoxModel>(simulator, settings);
    }
    std::string error;
    // Comes after all the Install calls, so no client can connect while part of the handlers is
    // still missing.
    if (!simulator.Start(&error)) {
        std::fprintf(stderr, "boxsim: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "boxsim: listening on %s, main port %u, probe port %u\n", options.address.c_str(),
                 simulator.MainPort(), simulator.ProbePort());
    std::unique_ptr<boxsim::ProbeResponder> discovery;
    if (discoveryPort != 0) {
        // The responder gets the box as configured above, so discovery uses the same model type
        // and settings as the main ports. It takes IPv4 only: with --listen ::1 its Start fails
        // and the program exits with 1.
        discovery = std::make_unique<boxsim::ProbeResponder>(options.address, discoveryPort,
                                                             boxsim::ProbeResponder::ModelAnswer(box));
        if (!discovery->Start(&error)) {
            std::fprintf(stderr, "boxsim: %s\n", error.c_str());
            return 1;
        }
        std::fprintf(stderr, "boxsim: answering discovery probes on %s:%u\n", options.address.c_str(),
                     discoveryPort);
    }

    int signal = 0;
    // Blocks the main thread until a stop signal comes. One that arrived during startup is still
    // pending because of the mask, so this returns at once and the normal shutdown follows.
    sigwait(&stopSignals, &signal);
    // Stopped explicitly and ahead of the simulator, so discovery probes are no longer answered
    // while the simulator shuts down.
    if (discovery)
        discovery->Stop();
    simulator.Stop();
    // Read after Stop, so that the totals cover the whole run.
    const auto stats = simulator.Stats();
    std::fprintf(stderr, "boxsim: stopped (%s); %llu frames, %llu bytes received\n", strsignal(signal),
                 static_cast<unsigned long long>(stats.frames), static_cast<unsigned long long>(stats.bytes));
    return 0;
}
