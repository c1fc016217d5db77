/*
 * Moves fixed-width values, length-prefixed blocks and strings across a pair of pipe descriptors.
 * The writers end in full_writev and the readers in full_read; both loop until the whole amount is
 * through and return its byte count, 0 at the end of the pipe or when there was nothing to move,
 * and -1 on failure. The stream carries no type tags, so both ends must use the same fields in the
 * same order and width. After a transfer that fails midway the position lies inside a field, and
 * later reads would take its remaining bytes for new ones.
 */
#include "data_pipe_accessor.h"

#include "pipe_protocol.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Holds SIGPIPE back from the calling thread while it writes. A SIGPIPE that
// the write itself raised is taken off the pending set before the old mask
// returns, so it never reaches the process; one that was already pending is
// left alone.
class SigPipeHold {
public:
    // Order matters: SIGPIPE is blocked first and the pending set read afterwards, so a signal
    // found there came before this object's writes.
    SigPipeHold() {
        sigemptyset(&m_pipeSet);
        sigaddset(&m_pipeSet, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_pipeSet, &m_oldMask);
        sigset_t pending;
        sigemptyset(&pending);
        m_bWasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }
    // Runs on every way out of the write. The signal must be consumed while it is still blocked,
    // because restoring a mask that lets SIGPIPE through would deliver it at once.
    ~SigPipeHold() {
        if (m_bRaised && !m_bWasPending) {
            // A zero timeout makes sigtimedwait take a pending signal or return at once, so the
            // destructor cannot hang when none is there.
            const struct timespec noWait {};
            while (sigtimedwait(&m_pipeSet, nullptr, &noWait) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_oldMask, nullptr);
    }
    SigPipeHold(const SigPipeHold&) = delete;
    SigPipeHold& operator=(const SigPipeHold&) = delete;

    void noteBrokenPipe() { m_bRaised = true; }

private:
    sigset_t m_pipeSet;
    sigset_t m_oldMask;
    bool m_bWasPending = false;
    bool m_bRaised = false;
};

}  // namespace

CDataPipeAccessor::CDataPipeAccessor(int readDescriptor, int writeDescriptor)
    : m_nReadFd(readDescriptor), m_nWriteFd(writeDescriptor) {}

CDataPipeAccessor::~CDataPipeAccessor() {
    close();
}

// Setting each descriptor to -1 makes a second call, or the destructor after an explicit close, do
// nothing. This matters because the system may already have given the old number to another open
// file.
void CDataPipeAccessor::close() {
    if (m_nWriteFd >= 0)
        ::close(m_nWriteFd);
    m_nWriteFd = -1;
    if (m_nReadFd >= 0)
        ::close(m_nReadFd);
    m_nReadFd = -1;
}

// Takes over the new descriptors without closing those held before, so call close first if they
// are still open and owned here. The destructor closes the new ones.
void CDataPipeAccessor::reset(int readDescriptor, int writeDescriptor) {
    m_nReadFd = readDescriptor;
    m_nWriteFd = writeDescriptor;
}

int CDataPipeAccessor::full_write(const void* data, std::size_t n) {
    struct iovec part = {const_cast<void*>(data), n};
    return full_writev(&part, 1);
}

// Returns the sum of the part lengths once all are written. On -1 some bytes may already be in the
// pipe, and the caller cannot tell how many.
int CDataPipeAccessor::full_writev(const struct iovec* parts, int count) {
    if (count < 0 || count > IOV_MAX)
        return -1;
    // A copy the loop can advance through; on the stack, as every pipe write
    // of a transfer comes this way.
    struct iovec left[IOV_MAX];
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) {
        // The sum must fit the int result. Comparing with the room left avoids overflow in the
        // addition: at a total of INT_MAX - 10 a part of 11 bytes is refused, before anything is
        // written.
        if (parts[i].iov_len > static_cast<std::size_t>(INT_MAX) - total)
            return -1;
        total += parts[i].iov_len;
        left[i] = parts[i];
    }
    const std::size_t size = static_cast<std::size_t>(count);
    if (total == 0)
        return 0;
    SigPipeHold hold;
    std::size_t first = 0;  // parts before this one are written
    while (first < size) {
        ssize_t written = ::writev(m_nWriteFd, &left[first], static_cast<int>(size - first));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EPIPE)
                hold.noteBrokenPipe();
            return -1;
        }
        if (written == 0)
            return 0;
        // Skips what went out: whole parts, then the front of a partial one.
        std::size_t done = static_cast<std::size_t>(written);
        // Example: parts of 10, 0 and 5 bytes with 12 written. The first part leaves 2, the empty
        // one is passed over, and the third then starts 2 bytes in with 3 left. Because >= also
        // skips trailing empty parts, the loop never issues a writev with nothing to send.
        while (first < size && done >= left[first].iov_len)
            done -= left[first++].iov_len;
        if (done > 0) {
            left[first].iov_base = static_cast<char*>(left[first].iov_base) + done;
            left[first].iov_len -= done;
        }
    }
    return static_cast<int>(total);
}

// A 0 for n > 0 means the pipe ended early, and the front of the buffer may already hold some
// bytes.
int CDataPipeAccessor::full_read(void* buffer, std::size_t n) {
    if (n > static_cast<std::size_t>(INT_MAX))
        return -1;
    char* next = static_cast<char*>(buffer);
    std::size_t left = n;
    while (left > 0) {
        ssize_t got = ::read(m_nReadFd, next, left);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (got == 0)
            return 0;
        next += got;
        left -= static_cast<std::size_t>(got);
    }
    return static_cast<int>(n);
}

// Returns poll's result: positive when ready, 0 on timeout, -1 on failure. A negative timeout
// waits without limit. Ready can also mean that the writer hung up, in which case the next read
// returns 0.
int CDataPipeAccessor::pollRead(int timeoutMs) {
    if (m_nReadFd < 0)
        return -1;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int waitMs = timeoutMs;
    for (;;) {
        struct pollfd request {};
        request.fd = m_nReadFd;
        request.events = POLLIN;
        int ready = ::poll(&request, 1, waitMs);
        if (ready >= 0 || errno != EINTR)
            return ready;
        if (timeoutMs < 0)
            continue;
        // After an interruption only the time left is waited for, so repeated signals cannot
        // stretch the timeout. Rounding up turns 0.4 ms into 1 ms, where truncation would give 0
        // and end the wait early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        waitMs = left > 0 ? static_cast<int>(left) : 0;
    }
}

int CDataPipeAccessor::SendOper(unsigned char code) { return full_write(&code, 1); }

int CDataPipeAccessor::write_char(char value) { return full_write(&value, 1); }
int CDataPipeAccessor::read_char(char& value) { return full_read(&value, 1); }

int CDataPipeAccessor::write_bool(bool value) {
    const unsigned char byte = value ? 1 : 0;
    return full_write(&byte, 1);
}

int CDataPipeAccessor::read_bool(bool& value) {
    unsigned char byte = 0;
    int result = full_read(&byte, 1);
    if (result > 0)
        value = byte != 0;
    return result;
}

// The fixed-width readers copy into the caller's variable only after the whole
// value arrived, so a failed read leaves the caller's initial value.
namespace {
template <typename T>
int readValue(CDataPipeAccessor& pipe, T& value) {
    T received{};
    int result = pipe.full_read(&received, sizeof received);
    if (result > 0)
        value = received;
    return result;
}
}  // namespace

// Values travel as raw memory in the machine's byte order. The int and int32 forms are both 4
// bytes and interchangeable; long, int64 and long_long are all 8. Reading an int16 with read_int32
// would swallow two bytes of the next field.
int CDataPipeAccessor::write_int(std::int32_t value) { return full_write(&value, sizeof value); }
int CDataPipeAccessor::read_int(std::int32_t& value) { return readValue(*this, value); }
int CDataPipeAccessor::write_int16(std::int16_t value) { return full_write(&value, sizeof value); }
int CDataPipeAccessor::read_int16(std::int16_t& value) { return readValue(*this, value); }
int CDataPipeAccessor::write_int32(std::int32_t value) { return full_write(&value, sizeof value); }
int CDataPipeAccessor::read_int32(std::int32_t& value) { return readValue(*this, value); }
int CDataPipeAccessor::write_uint32(std::uint32_t value) { return full_write(&value, sizeof value); }
int CDataPipeAccessor::read_uint32(std::uint32_t& value) { return readValue(*this, value); }
int CDataPipeAccessor::write_long(std::int64_t value) { return full_write(&value, sizeof value); }
int CDataPipeAccessor::read_long(std::int64_t& value) { return readValue(*this, value); }
int CDataPipeAccessor::write_int64(std::int64_t value) { return full_write(&value, sizeof value); }
int CDataPipeAccessor::read_int64(std::int64_t& value) { return readValue(*this, value); }
int CDataPipeAccessor::write_long_long(std::int64_t value) { return full_write(&value, sizeof value); }
int CDataPipeAccessor::read_long_long(std::int64_t& value) { return readValue(*this, value); }

// With n == 0 the length is still sent, but the result is 0 because full_write has nothing to
// move.
int CDataPipeAccessor::write_buffer(const void* data, std::int32_t n) {
    if (n < 0)
        return -1;
    int result = write_int(n);
    if (result <= 0)
        return result;
    return full_write(data, static_cast<std::size_t>(n));
}

int CDataPipeAccessor::write_string(const std::string& value) {
    if (value.size() > static_cast<std::size_t>(INT32_MAX))
        return -1;
    return write_buffer(value.data(), static_cast<std::int32_t>(value.size()));
}

int CDataPipeAccessor::readLength(std::int32_t& n) {
    std::int32_t length = 0;
    int result = read_int(length);
    n = length;
    if (result > 0 && length < 0)
        return -1;
    return result;
}

// The limit is checked before any memory is sized from the length. On refusal only the length has
// been consumed and the body is still in the pipe.
int CDataPipeAccessor::readStringLength(std::int32_t& n) {
    const int result = readLength(n);
    if (result > 0 && n > pipe_protocol::kMaxStringBytes)
        return -1;
    return result;
}

int CDataPipeAccessor::discard(std::size_t n) {
    char scratch[16384];
    std::size_t left = n;
    while (left > 0) {
        std::size_t chunk = left < sizeof scratch ? left : sizeof scratch;
        int result = full_read(scratch, chunk);
        if (result <= 0)
            return result;
        left -= chunk;
    }
    return static_cast<int>(n);
}

// A block larger than the capacity is drained, not copied, and the result is still positive.
// Callers must compare n with the capacity to know whether the buffer was filled.
int CDataPipeAccessor::read_buffer(void* buffer, std::int32_t capacity, std::int32_t& n) {
    int result = readLength(n);
    if (result <= 0)
        return result;
    if (n > capacity)
        return discard(static_cast<std::size_t>(n));
    return full_read(buffer, static_cast<std::size_t>(n));
}

// The block comes from malloc and the caller frees it, even when the result is 0 or -1, since a
// failed body read still hands back an empty string. It is null only if the length was refused or
// unreadable, or memory ran out.
int CDataPipeAccessor::read_buffer_alloc(char*& pBuffer, std::int32_t& n) {
    pBuffer = nullptr;
    if (readStringLength(n) <= 0)
        return -1;
    char* block = static_cast<char*>(std::malloc(static_cast<std::size_t>(n) + 1));
    if (block == nullptr)
        return -1;
    int result = full_read(block, static_cast<std::size_t>(n));
    block[result > 0 ? n : 0] = '\0';
    pBuffer = block;
    return result;
}

int CDataPipeAccessor::read_string(std::string& value) {
    char* text = nullptr;
    std::int32_t n = 0;
    int result = read_buffer_alloc(text, n);
    if (text == nullptr)
        return result;
    // Stops at the first NUL byte, so the string can be shorter than the returned count. If no
    // block came back, the value keeps its old content.
    value.assign(text);
    std::free(text);
    return result;
}

int CDataPipeAccessor::read_secret(SecretBytes& secret) {
    secret = SecretBytes();
    std::int32_t n = 0;
    if (readStringLength(n) <= 0)
        return -1;
    SecretBytes received;
    try {
        received = SecretBytes(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    const int result = full_read(received.data(), received.size());
    // A 0 is an error only when bytes were expected; for n == 0 it is a valid empty secret.
    if (result < 0 || (result == 0 && n > 0))
        return result;
    // Up to the first NUL byte, as read_string keeps it.
    const std::size_t length = received.view().find('\0');
    if (length == std::string_view::npos) {
        secret = std::move(received);
    } else {
        // For the 8 bytes "abc", NUL, "wxyz" the secret becomes "abc", while the result stays 8.
        secret = SecretBytes(received.view().substr(0, length));
    }
    return result;
}

int CDataPipeAccessor::read_string(char* destination, std::size_t capacity) {
    std::int32_t n = 0;
    int result = readStringLength(n);
    if (result <= 0) {
        if (capacity > 0)
            destination[0] = '\0';
        return result;
    }
    const std::size_t length = static_cast<std::size_t>(n);
    if (capacity == 0)
        return discard(length);
    const std::size_t room = capacity - 1;
    if (length > room) {
        // Keep what fits, then drop the rest so the next field starts in place.
        int step = room > 0 ? full_read(destination, room) : 1;
        if (step > 0)
            step = discard(length - room);
        destination[step > 0 ? room : 0] = '\0';
        return step > 0 ? static_cast<int>(length) : step;
    }
    result = full_read(destination, length);
    destination[result > 0 ? length : 0] = '\0';
    return result;
}
