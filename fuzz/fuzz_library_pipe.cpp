// The library's pipe reply reader: a call processor attached to pipe ends fed
// from memory runs the operations the input chooses and reads the proxy's
// replies from the rest of the input (booleans, block counts and blocks,
// catalogue name lists, error texts); its requests go nowhere. Input layout:
// one byte n, then n bytes choosing the operations, then the reply stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

#include "apicallprocessor.h"
#include "memory_pipe.h"
#include "proxy_operations.h"

#include <memory>

namespace {

// Walks a catalogue result as the database does, touching every name.
void walkCatalogue(const sbtbfinfo* item) {
    for (; item->code != SBT_BFINFO_END; ++item) {
        if (item->code == SBT_BFINFO_NAME || item->code == SBT_BFINFO_LABEL)
            (void)std::strlen(static_cast<const char*>(item->value));
    }
}

void runOperation(CApiCallProcessor& processor, std::uint8_t choice) {
    static const std::uint64_t kBlockSizes[] = {1, 16, 4096};
    const std::uint64_t blockSize = kBlockSizes[(choice / 16) % 3];
    const char* names[] = {"f1", "m1", "piece", nullptr};
    // The host's buffer holds exactly one block of the current transfer.
    std::vector<char> block(static_cast<std::size_t>(std::max<std::uint64_t>(1, processor.getTransferBlockSize())),
                            'w');
    switch (choice % 16) {
    case 0:
        processor.startrestore("piece", blockSize);
        break;
    case 1:
        processor.read(block.data());
        break;
    case 2:
        processor.startbackup("piece", blockSize, 1);
        break;
    case 3:
        processor.write(block.data());
        break;
    case 4:
        processor.close(false);
        break;
    case 5:
        processor.close(true);
        break;
    case 6:
        walkCatalogue(processor.getFilesInfo(const_cast<char**>(names)));
        break;
    case 7:
        processor.remove_files(const_cast<char**>(names));
        break;
    case 8:
        processor.GetErrorMessage();
        break;
    case 9:
        processor.end();
        break;
    default:
        processor.cancel_active_transfers();
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t count = data[0] < size - 1 ? data[0] : size - 1;
    const std::uint8_t* choices = data + 1;
    CMemoryPipeEnds ends(choices + count, size - 1 - count);
    auto proxy = std::make_unique<CProxyOperations>();
    proxy->attachPipe(ends.takeReadEnd(), ends.takeWriteEnd());
    CApiCallProcessor processor("", std::move(proxy));
    processor.setTraceLevel(2);
    for (std::size_t i = 0; i < count; ++i) {
        try {
            runOperation(processor, choices[i]);
        } catch (const std::exception&) {
        }
    }
    return 0;
}
