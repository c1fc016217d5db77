// Every prefix of a valid encoding must be refused with serialize_exception,
// and no reader may look past the count it is given. Each prefix is copied to
// a heap block of exactly its length so that the sanitizer build catches any
// read beyond it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>

#include "hessian_serialize.h"
#include "test_bytes.h"

using namespace hessianser;
using hessianser_test::bytes;
using hessianser_test::header;
using hessianser_test::S;

namespace {

using Reader = std::function<void(const void*&, unsigned int&)>;

// The name only labels failures. The wire must be one complete encoding and read must consume all
// of it, because a prefix lacking just the last byte has to throw as well.
struct Encoding {
    std::string name;
    std::string wire;
    Reader read;
};

template <typename Write>
std::string make(Write write) {
    std::string out;
    write(out);
    return out;
}

// A linear congruential generator, so equal arguments give equal bytes on every run. The unsigned
// arithmetic wraps modulo 2^32 by definition, and bits 16 to 23 are used: seed 7 becomes
// 3429651764, which is 0xCC6C after the shift, so the first byte is 0x6C.
std::string sample(std::size_t n, std::uint32_t seed) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        out[i] = static_cast<char>(seed >> 16);
    }
    return out;
}

const std::string kSetType = "com.tarsel.api.private.sbt_set_info";
// Four characters of 1, 3, 4 and 2 bytes, so prefixes can end at every position inside a
// multi-byte character.
const std::string kMixed = "a" + bytes({0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80, 0xC3, 0xA9});

std::string stringOfTwoByteChars(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += bytes({0xC3, 0xA9});
    return out;
}

void readRecord(const void*& p, unsigned int& n) {
    read_map_start(kSetType, p, n);
    std::string member;
    // The member name decides which reader takes the value, since the two kinds have different
    // tags. The call that returns false has already consumed the end marker, so the map is
    // complete when the loop ends.
    while (read_another_map_member(member, p, n)) {
        if (member == "id") {
            std::int32_t id;
            read_int32(id, p, n);
        } else {
            std::string name;
            read_string(name, p, n);
        }
    }
}

// Each reader repeats the order in which its wire was built. A new entry must keep to that, and
// its reader must go right to the end marker, or both tests below fail for it.
std::vector<Encoding> encodings() {
    std::vector<Encoding> all;
    all.push_back({"null", make([](std::string& o) { write_NULL(o); }), [](const void*& p, unsigned int& n) {
                       read_NULL(p, n);
                   }});
    all.push_back({"bool", make([](std::string& o) { write_bool(true, o); }), [](const void*& p, unsigned int& n) {
                       bool v;
                       read_bool(v, p, n);
                   }});
    all.push_back({"int32", make([](std::string& o) { write_int32(-5, o); }), [](const void*& p, unsigned int& n) {
                       std::int32_t v;
                       read_int32(v, p, n);
                   }});
    all.push_back({"int64", make([](std::string& o) { write_int64(-5, o); }), [](const void*& p, unsigned int& n) {
                       std::int64_t v;
                       read_int64(v, p, n);
                   }});
    all.push_back({"double", make([](std::string& o) { write_double(0.5, o); }), [](const void*& p, unsigned int& n) {
                       double v;
                       read_double(v, p, n);
                   }});
    Reader readString = [](const void*& p, unsigned int& n) {
        std::string v;
        read_string(v, p, n);
    };
    // 0x8000 characters spill one into a second chunk. The two-byte rows separate characters from
    // bytes: 0x7FFF of them still fit one chunk, 0x8001 leave two for the next.
    const std::string strings[] = {"", "abc", kMixed, std::string(0x8000, 'a'), stringOfTwoByteChars(0x7FFF),
                                   stringOfTwoByteChars(0x8001)};
    for (const std::string& s : strings)
        all.push_back({"string of " + std::to_string(s.size()), make([&](std::string& o) { write_string(s, o); }),
                       readString});
    // Put together by hand to get short chunks with an empty one between them, so that prefixes
    // end in each of the headers.
    all.push_back({"split string", header('s', 1) + "a" + header('s', 0) + header('S', 2) + bytes({0xC3, 0xA9}) + "b",
                   readString});
    all.push_back({"xml", make([](std::string& o) { write_xml("<a>" + kMixed + "</a>", o); }),
                   [](const void*& p, unsigned int& n) {
                       std::string v;
                       read_xml(v, p, n);
                   }});
    Reader readBinary = [](const void*& p, unsigned int& n) {
        std::string v;
        read_binary(v, p, n);
    };
    // 262144 is 8 * 0x7FFF + 8, which makes eight full chunks and a last one of 8 bytes.
    const std::size_t binaryLengths[] = {0, 5, 0x7FFF, 0x8000, 262144};
    for (std::size_t len : binaryLengths)
        all.push_back({"binary of " + std::to_string(len),
                       make([&](std::string& o) { write_binary(sample(len, 7), o); }), readBinary});
    all.push_back({"type", make([](std::string& o) { write_type(kSetType, o); }), [](const void*& p, unsigned int& n) {
                       std::string v;
                       read_type(v, p, n);
                   }});
    all.push_back({"wstring", make([](std::string& o) { write_wstring(L"wide " + std::wstring(1, wchar_t(0xE9)), o); }),
                   [](const void*& p, unsigned int& n) {
                       std::wstring v;
                       read_wstring(v, p, n);
                   }});
    Reader readRemote = [](const void*& p, unsigned int& n) {
        std::string t, u;
        read_remote(t, u, p, n);
    };
    all.push_back({"remote", make([](std::string& o) { write_remote("com.tarsel.api.private.SBTAccess", "http://h:1/x", o); }),
                   readRemote});
    // write_remote always writes a type, so the form without one is built by hand: the URL string
    // follows the 'r' directly.
    all.push_back({"remote without type", "r" + S("http://h/x"), readRemote});
    Reader readIds = [](const void*& p, unsigned int& n) {
        std::list<std::int32_t> ids;
        read_list(ids, p, n, read_int32);
    };
    all.push_back({"id list", make([](std::string& o) { write_list(std::list<std::int32_t>{1, 2, 3}, o, write_int32); }),
                   readIds});
    all.push_back({"empty id list", bytes({'V', 'z'}), readIds});
    // write_list emits neither type nor length, but read_list must skip both. Here the type has 4
    // bytes, the length field says 1, and one int32 with the value 9 follows before the end
    // marker.
    all.push_back({"typed id list", "V" + header('t', 4) + "[int" + bytes({'l', 0, 0, 0, 1, 'I', 0, 0, 0, 9, 'z'}),
                   readIds});
    all.push_back({"string list",
                   make([](std::string& o) { write_list(std::list<std::string>{"a", "", kMixed}, o, write_string); }),
                   [](const void*& p, unsigned int& n) {
                       std::list<std::string> v;
                       read_list(v, p, n, read_string);
                   }});
    // The members are one string and one int32, so both branches of readRecord are taken.
    all.push_back({"record", make([](std::string& o) {
                       write_map_start(kSetType, o);
                       write_string("name", o);
                       write_string("set", o);
                       write_string("id", o);
                       write_int32(4, o);
                       write_map_end(o);
                   }),
                   readRecord});
    all.push_back({"record list", "V" + make([](std::string& o) {
                                      write_map_start(kSetType, o);
                                      write_string("id", o);
                                      write_int32(4, o);
                                      write_map_end(o);
                                  }) + "z",
                   [](const void*& p, unsigned int& n) {
                       std::list<int> v;
                       // read_list needs an element type to fill, but only the consumed bytes
                       // matter here, so the int is a placeholder that readRecord never receives.
                       read_list(v, p, n, [](int&, const void*& q, unsigned int& m) { readRecord(q, m); });
                   }});
    all.push_back({"keepAlive call", make([](std::string& o) {
                       write_remote_call_start("keepAlive", o);
                       write_remote_call_end(o);
                   }),
                   [](const void*& p, unsigned int& n) {
                       std::string m;
                       read_remote_call_start(m, p, n);
                       read_remote_call_end(p, n);
                   }});
    // Arguments stand between the start and the end of the call without a count, so the reader has
    // to know their types and order: first the int64, then the int32.
    all.push_back({"CommitBackup call", make([](std::string& o) {
                       write_remote_call_start("CommitBackup", o);
                       write_int64(1000, o);
                       write_int32(7, o);
                       write_remote_call_end(o);
                   }),
                   [](const void*& p, unsigned int& n) {
                       std::string m;
                       std::int64_t total;
                       std::int32_t crc;
                       read_remote_call_start(m, p, n);
                       read_int64(total, p, n);
                       read_int32(crc, p, n);
                       read_remote_call_end(p, n);
                   }});
    all.push_back({"null reply", bytes({'r', 1, 0, 'N', 'z'}), [](const void*& p, unsigned int& n) {
                       read_reply_start(p, n);
                       read_NULL(p, n);
                       read_reply_end(p, n);
                   }});
    all.push_back({"data reply", make([](std::string& o) {
                       write_reply_start(o);
                       // 0x10000 bytes are 2 * 0x7FFF + 2, so the reply holds three chunks, and
                       // its end marker follows a last chunk of only 2 bytes.
                       write_binary(sample(0x10000, 3), o);
                       write_reply_end(o);
                   }),
                   [](const void*& p, unsigned int& n) {
                       std::string data;
                       read_reply_start(p, n);
                       read_binary(data, p, n);
                       read_reply_end(p, n);
                   }});
    // Built by hand with only the code and message members. write_fault adds a detail, at which
    // read_fault stops, so the wire would not be read to its end. The first 'z' closes the fault
    // and the second the reply.
    all.push_back({"fault reply", bytes({'r', 1, 0}) + "f" + S("code") + S("E1") + S("message") + S("gone") + "zz",
                   [](const void*& p, unsigned int& n) {
                       std::string code, message;
                       read_reply_start(p, n);
                       read_fault(code, message, p, n);
                       read_reply_end(p, n);  // the fault's end marker
                       read_reply_end(p, n);
                   }});
    return all;
}

// Prefix lengths to try: all of them for short encodings; for long ones the
// start, the end, every chunk boundary's neighbourhood and a stride.
std::set<std::size_t> prefixLengths(std::size_t size) {
    // The ranges below overlap, and the set makes sure that each length is tried once.
    std::set<std::size_t> lengths;
    if (size <= 4096) {
        // The full length is excluded because it is no prefix to refuse but the valid encoding
        // itself.
        for (std::size_t k = 0; k < size; ++k) lengths.insert(k);
        return lengths;
    }
    for (std::size_t k = 0; k < 64; ++k) lengths.insert(k);
    // The subtraction cannot wrap, since sizes up to 4096 have already returned.
    for (std::size_t k = size - 64; k < size; ++k) lengths.insert(k);
    for (std::size_t k = 0; k < size; k += 997) lengths.insert(k);
    // Subtracting 12 on insertion centres the 24 lengths on the boundary. The first window runs
    // from 0x7FF3 to 0x800A; a full chunk of single bytes ends at 0x8002 with its header, so the
    // next header, up to 0x8005, is cut at each of its bytes.
    for (std::size_t boundary = 0x7FFF; boundary < size + 0x7FFF; boundary += 0x7FFF)
        for (std::size_t k = boundary; k < boundary + 24 && k < size; ++k)
            if (k >= 12) lengths.insert(k - 12);
    return lengths;
}

}  // namespace

// This is the counterpart of the prefix test: a reader that refused everything would pass there,
// but fails here.
TEST(HessianTruncation, WholeEncodingsReadExactly) {
    for (const Encoding& e : encodings()) {
        std::unique_ptr<char[]> block(new char[e.wire.size()]);
        std::memcpy(block.get(), e.wire.data(), e.wire.size());
        const void* p = block.get();
        unsigned int n = static_cast<unsigned int>(e.wire.size());
        EXPECT_NO_THROW(e.read(p, n)) << e.name;
        EXPECT_EQ(n, 0u) << e.name;
        // Pointer and count are checked separately, since a reader that updated only one of them
        // would mislead whatever reads next.
        EXPECT_EQ(p, static_cast<const void*>(block.get() + e.wire.size())) << e.name;
    }
}

TEST(HessianTruncation, EveryPrefixIsRefused) {
    for (const Encoding& e : encodings()) {
        for (std::size_t k : prefixLengths(e.wire.size())) {
            // For k = 0 the array has no elements but the pointer is still not null. It must not
            // be dereferenced, so a reader has to look at the count before the first tag.
            std::unique_ptr<char[]> block(new char[k]);
            if (k > 0) std::memcpy(block.get(), e.wire.data(), k);
            const void* p = block.get();
            unsigned int n = static_cast<unsigned int>(k);
            // The exception type matters: a standard library exception, for instance from an
            // oversized allocation, would fail the test too.
            EXPECT_THROW(e.read(p, n), serialize_exception) << e.name << " prefix " << k;
        }
    }
}
