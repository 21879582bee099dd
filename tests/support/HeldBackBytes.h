#pragma once

// A caller's buffer whose last pages come only when the test serves them
// (userfaultfd): a thread that reads them itself, as a copy of the buffer
// does, is parked in the page fault until then. The kernel's own reads of
// them (a send) fail at once instead, so the test serves them before a send
// can get that far. A test thereby holds a copy of a caller's bytes open as
// long as it likes and looks at what else waits meanwhile, without guessing
// how long the copy takes.

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace testsupport {

class HeldBackBytes {
public:
    // `size` bytes, byte n being n % 251; at least the last `heldBack` (a
    // whole number of pages) are held back until Serve.
    HeldBackBytes(std::size_t size, std::size_t heldBack) {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        heldBack = (heldBack + page - 1) / page * page;
        if (heldBack == 0 || heldBack > size) {
            m_Why = "nothing to hold back";
            return;
        }
        m_Size = size;
        m_Mapped = (size + page - 1) / page * page;
        void* memory = ::mmap(nullptr, m_Mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            m_Why = std::string("mmap: ") + std::strerror(errno);
            return;
        }
        m_Bytes = static_cast<uint8_t*>(memory);
        m_HeldFrom = m_Mapped - heldBack;
        // Faults of the process's own code only: a kernel that reads the
        // pages gets EFAULT. That much needs no privilege.
        m_Fd = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC | UFFD_USER_MODE_ONLY));
        if (m_Fd < 0) {
            m_Why = std::string("userfaultfd: ") + std::strerror(errno);
            return;
        }
        uffdio_api api{};
        api.api = UFFD_API;
        uffdio_register range{};
        range.range.start = reinterpret_cast<uintptr_t>(m_Bytes + m_HeldFrom);
        range.range.len = heldBack;
        range.mode = UFFDIO_REGISTER_MODE_MISSING;
        // Registered before any page is touched: the held pages are missing.
        if (::ioctl(m_Fd, UFFDIO_API, &api) != 0 || ::ioctl(m_Fd, UFFDIO_REGISTER, &range) != 0) {
            m_Why = std::string("userfaultfd register: ") + std::strerror(errno);
            return;
        }
        for (std::size_t n = 0; n < m_HeldFrom && n < size; ++n)
            m_Bytes[n] = Pattern(n);
        m_Held = true;
    }
    ~HeldBackBytes() {
        Serve();
        if (m_Fd >= 0)
            ::close(m_Fd);
        if (m_Bytes != nullptr)
            ::munmap(m_Bytes, m_Mapped);
    }
    HeldBackBytes(const HeldBackBytes&) = delete;
    HeldBackBytes& operator=(const HeldBackBytes&) = delete;

    // Whether pages are held back: not once served, nor where they cannot
    // be held back (Why says why).
    bool Held() const { return m_Held; }
    const std::string& Why() const { return m_Why; }

    const uint8_t* Data() const { return m_Bytes; }
    std::size_t Size() const { return m_Size; }

    // Fills the held pages; a thread parked on them goes on. Once only.
    void Serve() {
        if (!m_Held)
            return;
        m_Held = false;
        std::vector<uint8_t> source(m_Mapped - m_HeldFrom);
        for (std::size_t n = 0; n < source.size(); ++n)
            source[n] = Pattern(m_HeldFrom + n);
        std::size_t done = 0;
        while (done < source.size()) {
            uffdio_copy copy{};
            copy.dst = reinterpret_cast<uintptr_t>(m_Bytes + m_HeldFrom + done);
            copy.src = reinterpret_cast<uintptr_t>(source.data() + done);
            copy.len = source.size() - done;
            const int result = ::ioctl(m_Fd, UFFDIO_COPY, &copy);
            if (copy.copy > 0)
                done += static_cast<std::size_t>(copy.copy);
            else if (result != 0 && errno != EAGAIN)
                break;  // closing the descriptor lets a parked thread go all the same
        }
    }

private:
    static uint8_t Pattern(std::size_t n) { return static_cast<uint8_t>(n % 251); }

    std::size_t m_Size = 0;
    std::size_t m_Mapped = 0;
    std::size_t m_HeldFrom = 0;
    uint8_t* m_Bytes = nullptr;
    int m_Fd = -1;
    bool m_Held = false;
    std::string m_Why;
};

}  // namespace testsupport
