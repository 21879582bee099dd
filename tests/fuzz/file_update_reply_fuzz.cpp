// libFuzzer target of the firmware file update's reply reading: the check of
// a received frame against the head that a command wants (CheckFileUpdateReply)
// and the entry list of the identity and version replies (EntryTexts), both
// against a plain model of the frame: the data ends at 6 + L or at the
// received count, whichever comes first; the head lies from byte 7 within
// it; entries are length and bytes from byte 9, at most five, each cut at
// its zero byte. The received bytes lie in a heap block of their exact size,
// so a read beyond them is caught.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "Src/update/FileUpdateReply.h"

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "file update reply invariant broken: %s\n", what);
    std::abort();
}

// Checks with one of the heads that the update's commands want, or none;
// `head` gets that head for the model.
pelloran32::FileUpdateReplyCheck Check(int which, const uint8_t* reply, std::size_t count, Bytes& head) {
    auto with = [&](std::initializer_list<uint8_t> wanted) {
        head.assign(wanted.begin(), wanted.end());
        return pelloran32::CheckFileUpdateReply(reply, count, wanted);
    };
    switch (which) {
        case 0:
            return with({0x61, 0x03, 0x00});
        case 1:
            return with({0x65, 0x05, 0x00});
        case 2:
            return with({0x65, 0x02, 0x02});
        case 3:
            return with({0x65, 0x03, 0x02, 0x00});
        case 4:
            return with({0x64, 0x02, 0x00});
        case 5:
            return with({0x64, 0x03, 0x00});
        case 6:
            return with({0x64, 0x04, 0x00});
        case 7:
            return with({0x61, 0x05, 0x00});
        default:
            return with({});
    }
}

std::vector<std::string> ModelEntries(const Bytes& frame, std::size_t end) {
    std::vector<std::string> texts;
    if (end <= 9)
        return texts;
    Bytes rest(frame.begin() + 9, frame.begin() + static_cast<std::ptrdiff_t>(end));
    while (texts.size() < 5 && rest.size() >= 2) {
        const std::size_t length = std::size_t(rest[0]) * 256 + rest[1];
        const std::size_t taken = std::min(rest.size(), 2 + length);
        std::string text(rest.begin() + 2, rest.begin() + static_cast<std::ptrdiff_t>(taken));
        texts.push_back(text.substr(0, text.find('\0')));
        rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(taken));
    }
    return texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const int which = input.ConsumeIntegralInRange<int>(0, 8);
    const Bytes frame = input.ConsumeRemainingBytes<uint8_t>();
    std::unique_ptr<uint8_t[]> exact(new uint8_t[frame.size()]);
    std::copy(frame.begin(), frame.end(), exact.get());

    Bytes head;
    const pelloran32::FileUpdateReplyCheck check = Check(which, exact.get(), frame.size(), head);

    const std::size_t end =
        frame.size() < 6 ? 0 : std::min(frame.size(), 6 + (std::size_t(frame[4]) * 256 + frame[5]));
    if (check.end != end)
        Fail("data end differs from min(6 + L, count)");
    std::size_t mismatch = 0;
    while (mismatch < head.size() && 7 + mismatch < end && frame[7 + mismatch] == head[mismatch])
        ++mismatch;
    const bool good = mismatch == head.size();
    if (check.good != good)
        Fail("verdict differs from the head at byte 7 within the data");
    if (!good && check.failedAt != 7 + mismatch)
        Fail("failure offset is not the first differing byte");

    const std::vector<std::string> texts = pelloran32::EntryTexts(exact.get(), check.end);
    if (texts.size() > 5)
        Fail("more than five entries");
    std::size_t total = 0;
    for (const std::string& text : texts) {
        if (text.find('\0') != std::string::npos)
            Fail("a text holds a zero byte");
        total += text.size() + 2;
    }
    if (!texts.empty() && total > end - 9 + 2 * texts.size())
        Fail("texts longer than the data");
    if (texts != ModelEntries(frame, end))
        Fail("entry texts differ from the model");
    return 0;
}
