// libFuzzer target of UDP discovery's answer check. A datagram lies in a heap
// block of exactly its size (a read past it shows under the address
// sanitizer). The check must agree with the box simulator's decoder, written
// independently: a datagram is an answer exactly when that decoder finds one
// good frame in it and nothing else. Half of the inputs are first mended into
// a well-formed frame (length and XOR set), so both verdicts are reached.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "Src/update/MySocket.h"
#include "platform/AdapterList.h"
#include "tools/boxsim/Frame.h"

namespace platform {
// Discovery itself does not run here; the socket code needs the list to link.
std::vector<NetworkAdapter> ListNetworkAdapters() {
    return {};
}
}  // namespace platform

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    const bool mend = provider.ConsumeBool();
    std::vector<uint8_t> datagram = provider.ConsumeRemainingBytes<uint8_t>();
    if (mend && datagram.size() >= 10 && datagram.size() - 7 <= 0xFFFF) {
        datagram[0] = 0x55;
        datagram[1] = 0xAA;
        const size_t length = datagram.size() - 7;
        datagram[4] = static_cast<uint8_t>(length >> 8);
        datagram[5] = static_cast<uint8_t>(length);
        uint8_t x = 0;
        for (size_t i = 2; i + 1 < datagram.size(); ++i)
            x ^= datagram[i];
        datagram.back() = x;
    }
    std::unique_ptr<uint8_t[]> exact(new uint8_t[datagram.size()]);
    std::copy(datagram.begin(), datagram.end(), exact.get());
    const bool answer = pelloran32::IsWellFormedBoxFrame(exact.get(), datagram.size());

    boxsim::Decoder decoder;
    const auto frames = decoder.Feed(datagram.data(), datagram.size());
    const auto& stats = decoder.Stats();
    const bool oneCleanFrame =
        frames.size() == 1 && stats.garbageBytes == 0 && stats.badXorFrames == 0 && decoder.Pending() == 0;
    if (answer != oneCleanFrame) {
        std::fprintf(stderr, "answer check says %d, the simulator's decoder %d\n", answer, oneCleanFrame);
        std::abort();
    }
    if (mend && datagram.size() >= 10 && datagram.size() - 7 <= 0xFFFF && !answer) {
        std::fprintf(stderr, "a mended frame is refused\n");
        std::abort();
    }
    return 0;
}
