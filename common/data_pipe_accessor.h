// Typed reader and writer over the two pipes between the SBT library and its
// proxy, used unchanged at both ends. Values travel in native byte order with
// no framing; every primitive is one loop of system calls, with no buffering.
// It never reads or writes outside a caller's buffer and never allocates on the
// strength of a negative length.
#pragma once

#include "secret_bytes.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct iovec;

// Every primitive returns an int: the number of bytes requested when all of
// them were transferred, 0 when a read met end of file (or a write moved
// nothing; also the normal result for an empty string or buffer), -1 on any
// other failure. Only a negative result signals a failure.
//
// One thread uses an accessor at a time; it has no lock.
class CDataPipeAccessor {
public:
    // Takes ownership of both descriptors (-1 for none).
    CDataPipeAccessor(int readDescriptor, int writeDescriptor);
    // Closes the write descriptor, then the read descriptor.
    ~CDataPipeAccessor();
    CDataPipeAccessor(const CDataPipeAccessor&) = delete;
    CDataPipeAccessor& operator=(const CDataPipeAccessor&) = delete;

    // Replaces both descriptors without closing the old ones.
    void reset(int readDescriptor, int writeDescriptor);
    // Closes the write descriptor, then the read descriptor; both are -1
    // afterwards.
    void close();
    int readDescriptor() const { return m_nReadFd; }
    int writeDescriptor() const { return m_nWriteFd; }

    // Writes all n bytes, repeating interrupted calls. A broken pipe gives -1;
    // SIGPIPE is held back from the calling thread for the duration of the
    // write, so a peer that has gone never ends this process, and the
    // process's signal disposition is left as it was.
    int full_write(const void* data, std::size_t n);
    // The parts in order, as full_write of their total size would write them,
    // with one gathered write where the pipe takes them all at once.
    int full_writev(const struct iovec* parts, int count);
    // Reads exactly n bytes; 0 when the writer closed its end first (the bytes
    // already received stay in the buffer and are not reported).
    int full_read(void* buffer, std::size_t n);
    // Waits for input (or end of file) on the read descriptor: positive when
    // ready, 0 on time-out, negative on error; -1 at once when there is no
    // read descriptor. A wait interrupted by a signal goes on for the rest of
    // the time-out instead of reporting an error.
    int pollRead(int timeoutMs);

    int SendOper(unsigned char code);

    int write_char(char value);
    int read_char(char& value);
    // Writes 1 or 0. Reads any non-zero byte as true.
    int write_bool(bool value);
    int read_bool(bool& value);
    int write_int(std::int32_t value);
    int read_int(std::int32_t& value);
    int write_int16(std::int16_t value);
    int read_int16(std::int16_t& value);
    int write_int32(std::int32_t value);
    int read_int32(std::int32_t& value);
    int write_uint32(std::uint32_t value);
    int read_uint32(std::uint32_t& value);
    int write_long(std::int64_t value);
    int read_long(std::int64_t& value);
    int write_int64(std::int64_t value);
    int read_int64(std::int64_t& value);
    int write_long_long(std::int64_t value);
    int read_long_long(std::int64_t& value);

    // A 4-byte length, then the bytes. A negative n writes nothing and gives -1.
    int write_buffer(const void* data, std::int32_t n);
    int write_string(const std::string& value);

    // Reads the length into n (a result of 0 or less from that read is
    // returned as is), then the bytes into buffer when n fits in capacity.
    // A longer block is read from the pipe and dropped, leaving the buffer
    // untouched; the result is then that of the read and n tells the
    // announced length, so the caller must compare n with capacity. A negative
    // length is a pipe failure: -1, nothing read after it.
    int read_buffer(void* buffer, std::int32_t capacity, std::int32_t& n);
    // Reads a string's length into n and that many bytes into a new malloc'ed
    // block of n + 1 bytes ending with a NUL; the result is that of the data
    // read. Whenever pBuffer comes back non-null the caller frees it (when the
    // data read failed it holds an empty text). -1 with pBuffer null when the
    // length cannot be read, is negative or above
    // pipe_protocol::kMaxStringBytes (then nothing after it is read), or the
    // allocation fails.
    int read_buffer_alloc(char*& pBuffer, std::int32_t& n);
    // As read_buffer_alloc, assigned to value up to the first NUL byte.
    int read_string(std::string& value);
    // As read_string, for a password: the bytes go straight from the pipe into
    // secret, with no copy anywhere else; secret is left empty when the read
    // fails (-1 also when the allocation fails).
    int read_secret(SecretBytes& secret);
    // Bounded form: always consumes the whole announced string and leaves at
    // most capacity - 1 bytes and a NUL in destination. A length read of 0 or
    // less is returned as is; a negative length or one above
    // pipe_protocol::kMaxStringBytes gives -1. With capacity 0 nothing is
    // stored.
    int read_string(char* destination, std::size_t capacity);

private:
    // Reads and drops n bytes; result as full_read.
    int discard(std::size_t n);
    int readLength(std::int32_t& n);
    // readLength for a string: a length above the strings' bound is a pipe
    // failure as well.
    int readStringLength(std::int32_t& n);

    int m_nReadFd;   // owned; -1 when closed
    int m_nWriteFd;  // owned; -1 when closed
};
