#include "tools/VgmScan.h"

#include "driver/CommandTable.h"
#include "driver/VgmHeader.h"

namespace chipcrush::tools {

namespace {

VgmScan failed(VgmScan scan, std::string why)
{
    scan.ok = false;
    scan.error = std::move(why);
    return scan;
}

}  // namespace

VgmScan scanVgm(std::span<const std::uint8_t> file, const std::function<void(std::size_t)>& onCommand)
{
    VgmScan scan;
    if (file.size() < vgm::kMinHeaderSize)
        return failed(scan, "header shorter than 0x38 bytes");
    scan.dataStart = std::size_t{vgm::readLe32(file, vgm::kDataOffsetField)} + vgm::kDataOffsetField;
    if (scan.dataStart >= file.size())
        return failed(scan, "data start at or past the end of the file");

    std::size_t pos = scan.dataStart;
    while (pos < file.size()) {
        const std::size_t at = pos++;
        if (onCommand)
            onCommand(at);
        const vgm::OperandClass cls = vgm::operandClass(file[at]);
        const std::size_t left = file.size() - pos;
        switch (cls) {
        case vgm::OperandClass::End:
            scan.endCommand = at;
            scan.ok = true;
            return scan;
        case vgm::OperandClass::DataBlock: {
            if (left < vgm::kDataBlockHeaderSize)
                return failed(scan, "data block header cut short at " + std::to_string(at));
            if (file[pos] != vgm::kDataBlockMarker)
                return failed(scan, "0x67 without its 0x66 marker at " + std::to_string(at));
            const std::size_t size = vgm::readLe32(file, pos + 2);
            if (left - vgm::kDataBlockHeaderSize < size)
                return failed(scan, "data block past the end at " + std::to_string(at));
            pos += vgm::kDataBlockHeaderSize + size;
            break;
        }
        default: {
            const unsigned operands = vgm::fixedOperandCount(cls);
            if (left < operands)
                return failed(scan, "operands past the end at " + std::to_string(at));
            pos += operands;
            break;
        }
        }
    }
    return failed(scan, "no end command");
}

}  // namespace chipcrush::tools
